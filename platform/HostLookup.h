#pragma once
// Name look-ups that the network pack's resolver stood for.
#include <optional>
#include <string>

namespace plat {

// The host name that a reverse look-up of the numeric address `ip` (IPv4 or IPv6)
// gives; nothing when the address is not numeric or has no name. Never raises.
std::optional<std::string> ReverseLookup(const std::string& ip);

}  // namespace plat
