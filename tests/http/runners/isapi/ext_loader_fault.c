/* Test extension that faults inside a callback of the C library's loader:
 * HttpExtensionProc walks the loaded objects with dl_iterate_phdr, and the
 * callback writes through a null pointer. The loader's list lock is left held
 * by the faulting thread. A request whose query is "calm=1" is answered
 * "calm\n" without a fault. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <string.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

__attribute__((no_sanitize_undefined)) static int fault_in_walk(struct dl_phdr_info* info, size_t size, void* data) {
    (void)info;
    (void)size;
    (void)data;
    volatile int* volatile p = NULL;
    *p = 1;
    return 0;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    if (ecb->lpszQueryString && strcmp(ecb->lpszQueryString, "calm=1") == 0) {
        const char* text = "calm\n";
        DWORD n = (DWORD)strlen(text);
        ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
        return HSE_STATUS_SUCCESS;
    }
    dl_iterate_phdr(fault_in_walk, NULL);
    return HSE_STATUS_SUCCESS;
}
