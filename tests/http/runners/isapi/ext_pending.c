/* Test extension: answers later from a thread of its own. HttpExtensionProc
 * returns HSE_STATUS_PENDING; the thread waits, writes its output and then says
 * it is done with the session. The result of that request is kept for the test;
 * the wait can be set by the test. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

static atomic_int done_result = -1;
static atomic_int delay_ms = 150;

EXPORT int pending_done_result(void) { return done_result; }
/* How long the thread waits before it answers. */
EXPORT void pending_set_delay(int ms) { delay_ms = ms; }

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

static void* later(void* arg) {
    EXTENSION_CONTROL_BLOCK* ecb = arg;
    int ms = delay_ms;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    const char* text = "late output";
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
    done_result = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, NULL, NULL, NULL);
    return NULL;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    done_result = -1;
    pthread_t t;
    if (pthread_create(&t, NULL, later, ecb) != 0) return HSE_STATUS_ERROR;
    pthread_detach(t);
    return HSE_STATUS_PENDING;
}
