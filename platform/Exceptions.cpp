#include "platform/Exceptions.h"

#include <cstring>

namespace plat {

std::string SysErrorMessage(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("Unknown error ") + std::to_string(err);
}

void RaiseOSError(int err, const std::string& context) {
    std::string msg = SysErrorMessage(err);
    if (!context.empty()) msg = context + ": " + msg;
    throw EOSError(err, msg);
}

}  // namespace plat
