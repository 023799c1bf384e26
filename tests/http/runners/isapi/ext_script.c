/* Test extension: a script engine mapped to a file type. It runs the file the
 * control block names in lpszPathTranslated (here: copies it to the answer)
 * and takes the whole request body, the control block's part and the rest
 * through ReadClient. Its answer:
 *   file=<the file's text, or "(cannot open <path>)">
 *   pathinfo=<lpszPathInfo>
 *   query=<lpszQueryString>
 *   body=<bytes taken> of <cbTotalBytes> fnv=<FNV-1a 64 of the bytes, hex>
 * and, for a body of at most 64 bytes, bodytext=<the bytes>. */
#define _GNU_SOURCE
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

static void put(EXTENSION_CONTROL_BLOCK* ecb, const char* text, size_t len) {
    DWORD n = (DWORD)len;
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, 0);
}

static void puts_(EXTENSION_CONTROL_BLOCK* ecb, const char* text) { put(ecb, text, strlen(text)); }

static uint64_t fnv(uint64_t h, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    puts_(ecb, "file=");
    FILE* f = fopen(ecb->lpszPathTranslated, "rb");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) put(ecb, buf, n);
        fclose(f);
    } else {
        puts_(ecb, "(cannot open ");
        puts_(ecb, ecb->lpszPathTranslated);
        puts_(ecb, ")");
    }
    puts_(ecb, "\npathinfo=");
    puts_(ecb, ecb->lpszPathInfo);
    puts_(ecb, "\nquery=");
    puts_(ecb, ecb->lpszQueryString);

    uint64_t h = 14695981039346656037ull;
    char small[65];
    size_t smallLen = 0;
    DWORD taken = ecb->cbAvailable;
    h = fnv(h, ecb->lpbData ? ecb->lpbData : (const unsigned char*)"", ecb->cbAvailable);
    if (ecb->cbAvailable <= 64 && ecb->lpbData) {
        memcpy(small, ecb->lpbData, ecb->cbAvailable);
        smallLen = ecb->cbAvailable;
    }
    while (taken < ecb->cbTotalBytes) {
        unsigned char buf[65536];
        DWORD want = ecb->cbTotalBytes - taken;
        DWORD size = want < sizeof buf ? want : (DWORD)sizeof buf;
        if (!ecb->ReadClient(ecb->ConnID, buf, &size) || size == 0) break;
        if (taken + size <= 64) {
            memcpy(small + taken, buf, size);
            smallLen = taken + size;
        }
        h = fnv(h, buf, size);
        taken += size;
    }
    char line[128];
    snprintf(line, sizeof line, "\nbody=%u of %u fnv=%016" PRIx64 "\n", taken, ecb->cbTotalBytes, h);
    puts_(ecb, line);
    if (ecb->cbTotalBytes <= 64) {
        puts_(ecb, "bodytext=");
        put(ecb, small, smallLen);
        puts_(ecb, "\n");
    }
    return HSE_STATUS_SUCCESS;
}
