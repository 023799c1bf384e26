/* Test extension that faults inside its entry points. Built once per kind of
 * fault (FAULT_KIND):
 *   1  NULL dereference in HttpExtensionProc, after writing "before\n"
 *   2  stack overrun (unbounded recursion) in HttpExtensionProc
 *   3  integer division by zero in HttpExtensionProc
 *   4  NULL dereference in GetExtensionVersion
 * A request whose query is "calm=1" is answered "calm\n" without a fault.
 * fault_calls() counts the calls of HttpExtensionProc. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#include "server/http/isapi_abi.h"

#ifndef FAULT_KIND
#define FAULT_KIND 1
#endif

#define EXPORT __attribute__((visibility("default")))

static atomic_int calls;

EXPORT int fault_calls(void) { return calls; }

__attribute__((no_sanitize_undefined)) static void null_write(void) {
    volatile int* volatile p = NULL;
    *p = 1;
}

/* Far deeper than any thread's stack. */
static volatile int depth_limit = 1 << 30;

__attribute__((noinline)) static int recurse(int depth) {
    if (depth > depth_limit) return 0;
    volatile char frame[512];
    frame[depth % sizeof frame] = (char)depth;
    return recurse(depth + 1) + frame[(depth * 7) % sizeof frame];
}

__attribute__((no_sanitize_undefined)) static int divide(void) {
    volatile int zero = 0;
    return 10 / zero;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    if (FAULT_KIND == 4) null_write();
    return TRUE;
}

static void put(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    ++calls;
    if (ecb->lpszQueryString && strcmp(ecb->lpszQueryString, "calm=1") == 0) {
        put(ecb, "calm\n");
        return HSE_STATUS_SUCCESS;
    }
    put(ecb, "before\n");
    switch (FAULT_KIND) {
        case 1: null_write(); break;
        case 2: return (DWORD)recurse(0);
        case 3: return (DWORD)divide();
    }
    put(ecb, "after\n");
    return HSE_STATUS_SUCCESS;
}
