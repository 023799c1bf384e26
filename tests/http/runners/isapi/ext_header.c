/* Test extension: sends server-support requests taken from the request body.
 * The body holds records separated by a line "--"; each record is
 *   <code>\n<buffer text>\n<data type text, verbatim to the record's end>
 * A code "write" instead appends the buffer text with WriteClient; "writenull"
 * calls WriteClient with no data pointer; "fault" writes through a null pointer. For code 1006 the buffer text is
 * "<path> <bytes to write> <skip>": the file is opened, <skip> bytes are read
 * off it, and it is handed over with that many bytes still to send.
 * The results are kept for the test, one digit per record (header_results). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "server/http/isapi_abi.h"

#define EXPORT __attribute__((visibility("default")))

static char results[256];

EXPORT const char* header_results(void) { return results; }

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}

__attribute__((no_sanitize_undefined)) static void null_write(void) {
    volatile int* volatile p = NULL;
    *p = 1;
}

static void run_record(EXTENSION_CONTROL_BLOCK* ecb, char* rec, char* res) {
    char* nl = strchr(rec, '\n');
    char* buffer = "";
    char* datatype = "";
    if (nl) {
        *nl = 0;
        buffer = nl + 1;
        char* nl2 = strchr(buffer, '\n');
        if (nl2) {
            *nl2 = 0;
            datatype = nl2 + 1;
        }
    }
    if (strcmp(rec, "write") == 0) {
        DWORD n = (DWORD)strlen(buffer);
        *res = ecb->WriteClient(ecb->ConnID, buffer, &n, 0) ? '1' : '0';
        return;
    }
    if (strcmp(rec, "fault") == 0) null_write();
    if (strcmp(rec, "writenull") == 0) {
        DWORD n = 10;
        *res = ecb->WriteClient(ecb->ConnID, NULL, &n, 0) ? '1' : '0';
        return;
    }
    DWORD code = (DWORD)strtoul(rec, NULL, 10);
    if (code == HSE_REQ_TRANSMIT_FILE) {
        char path[1024];
        unsigned bytes = 0, skip = 0;
        if (sscanf(buffer, "%1023s %u %u", path, &bytes, &skip) < 1) {
            *res = 'x';
            return;
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *res = 'x';
            return;
        }
        if (skip) lseek(fd, skip, SEEK_SET);
        HSE_TF_INFO tf;
        memset(&tf, 0, sizeof tf);
        tf.hFile = fd;
        tf.BytesToWrite = bytes;
        tf.pszStatusCode = "200 OK";
        *res = ecb->ServerSupportFunction(ecb->ConnID, code, &tf, NULL, NULL) ? '1' : '0';
        close(fd);
        return;
    }
    DWORD size = (DWORD)strlen(buffer);
    *res = ecb->ServerSupportFunction(ecb->ConnID, code, buffer, &size, (LPDWORD)datatype) ? '1' : '0';
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    memset(results, 0, sizeof results);
    if (!ecb->lpbData) return HSE_STATUS_SUCCESS;
    /* Kept where a fault that leaves by a jump still finds it (calls come one
     * at a time in these tests). */
    static char* body;
    free(body);
    body = strdup((const char*)ecb->lpbData);
    char* rec = body;
    size_t i = 0;
    while (rec && i < sizeof results - 1) {
        char* sep = strstr(rec, "\n--\n");
        if (sep) *sep = 0;
        run_record(ecb, rec, &results[i++]);
        rec = sep ? sep + 4 : NULL;
    }
    free(body);
    body = NULL;
    return HSE_STATUS_SUCCESS;
}
