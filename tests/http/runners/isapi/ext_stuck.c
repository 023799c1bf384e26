/* Test extension whose HttpExtensionProc never returns. On entry it creates the
 * file "held.inside" in the folder of the server variable ZUVO_ZUVOPATH, so
 * that a test knows the call is inside. With the query "loader" it is held
 * inside a callback of dl_iterate_phdr, so the loader's list lock stays held
 * as well; otherwise it simply waits. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

static int hold(struct dl_phdr_info* info, size_t size, void* data) {
    (void)info;
    (void)size;
    (void)data;
    for (;;) pause();
    return 0;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    char folder[4096];
    DWORD size = sizeof folder;
    if (ecb->GetServerVariable(ecb->ConnID, "ZUVO_ZUVOPATH", folder, &size)) {
        char path[4200];
        snprintf(path, sizeof path, "%s/held.inside", folder);
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    if (ecb->lpszQueryString && strcmp(ecb->lpszQueryString, "loader") == 0) dl_iterate_phdr(hold, NULL);
    for (;;) pause();
    return HSE_STATUS_SUCCESS;
}
