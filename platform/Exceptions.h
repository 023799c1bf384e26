#pragma once
// Exception classes shared by every module. Errors are exceptions carrying the
// system's own message text; the GUI thread shows it in the message-box sink,
// request handling turns it into an HTTP answer.
#include <stdexcept>
#include <string>

namespace plat {

// Base of every error the system raises; what() is the user-visible message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A file that cannot be found, read or written.
class EFilerError : public Exception {
public:
    using Exception::Exception;
};

// A text that cannot be converted, or a bad format specifier.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An error reported by the operating system, with its error code.
class EOSError : public Exception {
public:
    EOSError(int code, const std::string& message) : Exception(message), code_(code) {}
    int ErrorCode() const { return code_; }

private:
    int code_;
};

// An I/O failure on a stream or file.
class EInOutError : public Exception {
public:
    using Exception::Exception;
};

// Raises EOSError with the system's message for errno value `err`,
// prefixed by `context` when that is not empty.
[[noreturn]] void RaiseOSError(int err, const std::string& context = {});

// The system's message text for an errno value.
std::string SysErrorMessage(int err);

}  // namespace plat
