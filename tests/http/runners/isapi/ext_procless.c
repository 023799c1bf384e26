/* Test extension: has GetExtensionVersion but no HttpExtensionProc. */
#include "server/http/isapi_abi.h"

__attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) {
    ver->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}
