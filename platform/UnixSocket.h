#pragma once
// A look at a server's Unix socket.
#include <chrono>
#include <string>

namespace plat {

// Whether a server on the Unix socket `path` accepts a connection and sends its
// first bytes (a greeting) within `wait`. The connection is closed at once.
bool UnixSocketGreets(const std::string& path, std::chrono::milliseconds wait);

}  // namespace plat
