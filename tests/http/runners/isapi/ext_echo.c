/* Test extension: reports what the server handed it in the control block.
 * Parameters come from the QUERY_STRING server variable (body and query):
 *   sleep=<ms>   stay inside HttpExtensionProc that long
 *   read=<n>     read n more bytes from the client with ReadClient
 *   status=<n>   return that value from HttpExtensionProc
 * Built twice under the same file name in two folders; ECHO_NAME tells them apart. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "server/http/isapi_abi.h"

#ifndef ECHO_NAME
#define ECHO_NAME "echo"
#endif

#define EXPORT __attribute__((visibility("default")))

/* Atomic because the exported accessors below may be called by the test on other threads while
   requests run. */
static atomic_int version_calls;
static atomic_int version_result = TRUE;
static atomic_int terminate_calls;
static atomic_int terminate_result = TRUE;
static atomic_uint terminate_flags;
static atomic_int calls_inside;

EXPORT int echo_version_calls(void) { return version_calls; }
EXPORT void echo_set_version_result(int r) { version_result = r; }
EXPORT int echo_terminate_calls(void) { return terminate_calls; }
EXPORT unsigned echo_terminate_flags(void) { return terminate_flags; }
EXPORT void echo_set_terminate_result(int r) { terminate_result = r; }
EXPORT int echo_calls_inside(void) { return calls_inside; }

/* Counts each call and returns whatever echo_set_version_result last set (TRUE until then), so a
   test can make the load fail. */
EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ++version_calls;
    ver->dwExtensionVersion = HSE_VERSION;
    /* Copies at most HSE_MAX_EXT_DLL_NAME_LEN - 1 characters, leaving the last byte of the
       description free. */
    strncpy(ver->lpszExtensionDesc, "echo test extension", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    return version_result;
}

/* Keeps only the flags of the latest call; the return value is set through
   echo_set_terminate_result. */
EXPORT BOOL TerminateExtension(DWORD flags) {
    ++terminate_calls;
    terminate_flags = flags;
    return terminate_result;
}

/* Matches a name only at the start of an '&'-separated pair, so with "sleep=250&read=10" asking
   for "read" skips the first pair and returns 10, while "xread=5" never matches "read". Returns -1
   when the name is absent, and 0 for a non-numeric value. */
static long param(const char* query, const char* name) {
    size_t n = strlen(name);
    const char* p = query;
    while (p && *p) {
        if (strncmp(p, name, n) == 0 && p[n] == '=') return atol(p + n + 1);
        p = strchr(p, '&');
        if (p) ++p;
    }
    return -1;
}

/* WriteClient's result and the byte count it reports back are ignored. */
static void put(EXTENSION_CONTROL_BLOCK* ecb, const char* text, size_t len) {
    DWORD n = (DWORD)len;
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
}

static void line(EXTENSION_CONTROL_BLOCK* ecb, const char* name, const char* value) {
    /* A null field is printed as "(null)" so the test can tell it from an empty string. */
    if (!value) value = "(null)";
    put(ecb, name, strlen(name));
    put(ecb, "=", 1);
    put(ecb, value, strlen(value));
    put(ecb, "\n", 1);
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    /* Stays raised through the sleep and the writes, so a test can see how many calls are inside
       at once. */
    ++calls_inside;
    char query[1024] = "";
    DWORD qsize = sizeof query;
    /* On failure the query is empty, so every param lookup gives -1. */
    if (!ecb->GetServerVariable(ecb->ConnID, "QUERY_STRING", query, &qsize)) query[0] = 0;

    long ms = param(query, "sleep");
    if (ms > 0) {
        /* sleep=1500 gives {1 s, 500000000 ns}. */
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }

    char num[64];
    line(ecb, "name", ECHO_NAME);
    snprintf(num, sizeof num, "%u", ecb->cbSize);
    line(ecb, "cbSize", num);
    snprintf(num, sizeof num, "%x", ecb->dwVersion);
    line(ecb, "version", num);
    line(ecb, "conn", ecb->ConnID ? "set" : "null");
    line(ecb, "log", ecb->lpszLogData);
    line(ecb, "method", ecb->lpszMethod);
    line(ecb, "query", ecb->lpszQueryString);
    line(ecb, "pathinfo", ecb->lpszPathInfo);
    line(ecb, "translated", ecb->lpszPathTranslated);
    line(ecb, "contenttype", ecb->lpszContentType);
    snprintf(num, sizeof num, "%u", ecb->cbTotalBytes);
    line(ecb, "total", num);
    snprintf(num, sizeof num, "%u", ecb->cbAvailable);
    line(ecb, "avail", num);
    if (ecb->lpbData) {
        put(ecb, "data=", 5);
        put(ecb, (const char*)ecb->lpbData, ecb->cbAvailable);
        put(ecb, "\n", 1);
        /* Reports whether the byte just past the cbAvailable bytes is zero. */
        line(ecb, "terminated", ecb->lpbData[ecb->cbAvailable] == 0 ? "yes" : "no");
    } else {
        line(ecb, "data", NULL);
    }

    long want = param(query, "read");
    if (want > 0) {
        char buf[4096];
        /* Asks for at most 4096 bytes: read=10000 requests 4096. */
        DWORD size = (DWORD)(want < (long)sizeof buf ? want : (long)sizeof buf);
        BOOL ok = ecb->ReadClient(ecb->ConnID, buf, &size);
        char head[64];
        int n = snprintf(head, sizeof head, "readclient=%d/%u:", ok, size);
        put(ecb, head, (size_t)n);
        /* After a failed read only the "readclient=" head is written. */
        put(ecb, buf, ok ? size : 0);
        put(ecb, "\n", 1);
    }
    --calls_inside;
    long status = param(query, "status");
    /* An absent, zero or negative status returns HSE_STATUS_SUCCESS. */
    return status > 0 ? (DWORD)status : HSE_STATUS_SUCCESS;
}
