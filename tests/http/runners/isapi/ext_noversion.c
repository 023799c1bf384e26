/* Test extension: has HttpExtensionProc but no GetExtensionVersion. */
#include "server/http/isapi_abi.h"

__attribute__((visibility("default"))) DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    (void)ecb;
    return HSE_STATUS_SUCCESS;
}
