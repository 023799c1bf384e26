/*
 * Binary interface between the server and its ISAPI-style extensions.
 *
 * An extension is a shared object exporting GetExtensionVersion and
 * HttpExtensionProc (TerminateExtension is optional). The server hands it one
 * extension control block per request; the extension answers through the four
 * callbacks in that block. The server program itself exports GetLastError and
 * SetLastError, so an extension can read the error a callback left (for example
 * ERROR_INSUFFICIENT_BUFFER after GetServerVariable).
 *
 * Sizes are those of a 64-bit (LP64) build: numbers are 32-bit, pointers and
 * handles 64-bit, structures naturally aligned. Plain C so extensions can be
 * written in C; the offsets are checked below.
 */
#ifndef ZUVO_ISAPI_ABI_H
#define ZUVO_ISAPI_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef char* LPSTR;
typedef unsigned char* LPBYTE;
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Version 2.0: major version in the high 16 bits. */
#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))

#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Results of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* Request codes of ServerSupportFunction. */
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_APPEND_LOG_PARAMETER 1003
#define HSE_REQ_TRANSMIT_FILE 1006
#define HSE_REQ_IGNORED_1008 1008       /* accepted, changes nothing */
#define HSE_REQ_SET_SESSION_VALUES 1020 /* buffer: the session's new values */

/* Flags of TerminateExtension. */
#define HSE_TERM_ADVISORY_UNLOAD 1
#define HSE_TERM_MUST_UNLOAD 2

/* Error codes read through GetLastError. */
#define ERROR_INSUFFICIENT_BUFFER 122

typedef struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

typedef BOOL (*PFN_GETSERVERVARIABLE)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                      LPDWORD lpdwSize);
typedef BOOL (*PFN_WRITECLIENT)(HCONN hConn, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
typedef BOOL (*PFN_READCLIENT)(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef BOOL (*PFN_SERVERSUPPORTFUNCTION)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                          LPDWORD lpdwSize, LPDWORD lpdwDataType);

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;            /* sizeof(EXTENSION_CONTROL_BLOCK) */
    DWORD dwVersion;         /* HSE_VERSION */
    HCONN ConnID;            /* the server's handle of this call */
    DWORD dwHttpStatusCode;
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;          /* cbAvailable bytes of the body, then a zero byte */
    LPSTR lpszContentType;
    PFN_GETSERVERVARIABLE GetServerVariable;
    PFN_WRITECLIENT WriteClient;
    PFN_READCLIENT ReadClient;
    PFN_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

/* Completion routine of a transmit-file request (not called by this server). */
typedef void (*PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* pECB, LPVOID pContext, DWORD cbIO,
                                      DWORD dwError);

/* Parameter block of HSE_REQ_TRANSMIT_FILE. hFile holds an open file descriptor;
 * the file is sent from its current position. */
typedef struct HSE_TF_INFO {
    PFN_HSE_IO_COMPLETION pfnHseIO;
    LPVOID pContext;
    intptr_t hFile;
    const char* pszStatusCode;
    DWORD BytesToWrite;      /* 0: to the end of the file */
    DWORD Offset;
    LPVOID pHead;
    DWORD HeadLength;
    LPVOID pTail;
    DWORD TailLength;
    DWORD dwFlags;
} HSE_TF_INFO;

/* Exports of an extension. */
typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

/* Exported by the server program: the calling thread's last error. */
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

#ifdef __cplusplus
#define ZUVO_ISAPI_ASSERT static_assert
#else
#define ZUVO_ISAPI_ASSERT _Static_assert
#endif

ZUVO_ISAPI_ASSERT(sizeof(void*) == 8, "the extension interface is laid out for LP64");
ZUVO_ISAPI_ASSERT(sizeof(HSE_VERSION_INFO) == 260, "HSE_VERSION_INFO size");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8, "ConnID offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16, "dwHttpStatusCode offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20, "lpszLogData offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104, "lpszMethod offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszQueryString) == 112, "lpszQueryString offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathInfo) == 120, "lpszPathInfo offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128, "lpszPathTranslated offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136, "cbTotalBytes offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140, "cbAvailable offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144, "lpbData offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152, "lpszContentType offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160, "GetServerVariable offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, WriteClient) == 168, "WriteClient offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ReadClient) == 176, "ReadClient offset");
ZUVO_ISAPI_ASSERT(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184, "ServerSupportFunction offset");
ZUVO_ISAPI_ASSERT(sizeof(EXTENSION_CONTROL_BLOCK) == 192, "EXTENSION_CONTROL_BLOCK size");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, hFile) == 16, "hFile offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, BytesToWrite) == 32, "BytesToWrite offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, Offset) == 36, "Offset offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, pHead) == 40, "pHead offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, HeadLength) == 48, "HeadLength offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, pTail) == 56, "pTail offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, TailLength) == 64, "TailLength offset");
ZUVO_ISAPI_ASSERT(offsetof(HSE_TF_INFO, dwFlags) == 68, "dwFlags offset");
ZUVO_ISAPI_ASSERT(sizeof(HSE_TF_INFO) == 72, "HSE_TF_INFO size");

#undef ZUVO_ISAPI_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* ZUVO_ISAPI_ABI_H */
