/*
 * Reads a whole file into a byte string, or writes a byte string over a file, in binary mode so
 * that no bytes are translated. Each failure to open, read or write raises plat::EFilerError with
 * the path and the system's message.
 */
#include "encoder/uUtily.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace encoder {

std::string FileToString(const std::string& path) {
    // errno is cleared first so that the message reports what this open or read sets, not an older
    // value.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw plat::EFilerError(plat::Format("Cannot open file \"%s\". %s", {path, plat::SysErrorMessage(errno)}));
    }
    // Reaching the end of the file sets only eof and fail, so bad() alone marks a real read error.
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) {
        throw plat::EFilerError(plat::Format("Cannot read file \"%s\". %s", {path, plat::SysErrorMessage(errno)}));
    }
    return text;
}

void StringToFile(const std::string& path, const std::string& text) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw plat::EFilerError(plat::Format("Cannot create file \"%s\". %s", {path, plat::SysErrorMessage(errno)}));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the stream, so checking after close catches failed writes and a failed flush
    // alike.
    out.close();
    if (!out) {
        throw plat::EFilerError(plat::Format("Stream write error on \"%s\". %s", {path, plat::SysErrorMessage(errno)}));
    }
}

}  // namespace encoder
