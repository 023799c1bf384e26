/* Test extension: asks for server variables and reports every answer.
 * The script (set by the test through probe_set_script) has one line per call:
 *   <NAME> <size>      buffer of <size> bytes, prefilled with '#'
 *   <NAME> nullbuf     no buffer, size 100
 *   <NAME> nullsize    no size pointer
 * Each call is reported as "<NAME>|<result>|<size after>|<last error>|<buffer>\n",
 * the buffer (sized calls only) shown up to its zero byte or its given size,
 * '#' bytes included. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

static char script[8192];

EXPORT void probe_set_script(const char* s) {
    strncpy(script, s, sizeof script - 1);
    script[sizeof script - 1] = 0;
}

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

static void put(EXTENSION_CONTROL_BLOCK* ecb, const char* text, size_t len) {
    DWORD n = (DWORD)len;
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    char copy[sizeof script];
    memcpy(copy, script, sizeof copy);
    char* save = NULL;
    for (char* ln = strtok_r(copy, "\n", &save); ln; ln = strtok_r(NULL, "\n", &save)) {
        char name[256], mode[32];
        if (sscanf(ln, "%255s %31s", name, mode) != 2) continue;
        char buf[4096];
        memset(buf, '#', sizeof buf);
        DWORD size = 0, capacity = 0;
        BOOL r;
        SetLastError(0);
        if (strcmp(mode, "nullbuf") == 0) {
            size = 100;
            r = ecb->GetServerVariable(ecb->ConnID, name, NULL, &size);
        } else if (strcmp(mode, "nullsize") == 0) {
            r = ecb->GetServerVariable(ecb->ConnID, name, buf, NULL);
        } else {
            size = (DWORD)atoi(mode);
            if (size > sizeof buf - 1) size = sizeof buf - 1;
            capacity = size;
            r = ecb->GetServerVariable(ecb->ConnID, name, buf, &size);
        }
        DWORD err = GetLastError();
        size_t shown = strnlen(buf, capacity);
        char out[512];
        int n = snprintf(out, sizeof out, "%s|%d|%u|%u|", name, r, size, err);
        put(ecb, out, (size_t)n);
        put(ecb, buf, shown);
        put(ecb, "\n", 1);
    }
    return HSE_STATUS_SUCCESS;
}
