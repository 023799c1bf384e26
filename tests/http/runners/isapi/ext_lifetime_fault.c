/* Test extension that faults outside its entry points. Built once per kind
 * (LIFETIME_KIND):
 *   1  NULL dereference in its start-up code (a constructor), run by the load
 *   2  NULL dereference in its clean-up code (a destructor), run by the unload
 *   3  a request whose query is "thread" starts a thread of its own that
 *      dereferences NULL (nothing guards that thread: the program ends)
 * Otherwise a request is answered "<LIFETIME_NAME>\n". */
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "server/http/isapi_abi.h"

#ifndef LIFETIME_KIND
#define LIFETIME_KIND 1
#endif

#define EXPORT __attribute__((visibility("default")))

__attribute__((no_sanitize_undefined)) static void null_write(void) {
    volatile int* volatile p = NULL;
    *p = 1;
}

__attribute__((constructor)) static void start(void) {
    if (LIFETIME_KIND == 1) null_write();
}

__attribute__((destructor)) static void end(void) {
    if (LIFETIME_KIND == 2) null_write();
}

static void* fault_later(void* arg) {
    (void)arg;
    null_write();
    return NULL;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    if (LIFETIME_KIND == 3 && ecb->lpszQueryString && strcmp(ecb->lpszQueryString, "thread") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, fault_later, NULL) == 0) pthread_detach(t);
    }
    const char* text = LIFETIME_NAME "\n";
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
    return HSE_STATUS_SUCCESS;
}
