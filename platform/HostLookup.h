#pragma once
// Reverse name look-ups of numeric addresses, through the system's resolver.
#include <optional>
#include <string>

namespace plat {

// The host name that a reverse look-up of the numeric address `ip` (IPv4 or IPv6)
// gives; nothing when the address is not numeric or has no name. Never raises.
std::optional<std::string> ReverseLookup(const std::string& ip);

}  // namespace plat
