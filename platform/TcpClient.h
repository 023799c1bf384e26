#pragma once
// Outgoing TCP connections and facts about this machine's own addresses, for the
// program's own clients, such as the mail sender and its relay.
#include <memory>
#include <string>

#include "platform/Tcp.h"

namespace plat {

// Connects to the numeric address `ip` (IPv4 or IPv6) and `port`, waiting at most
// `timeoutMs` milliseconds (0 or less: 30000). Raises ESocketError; a connection
// that is not made in time raises it with ETIMEDOUT.
std::unique_ptr<TcpConnection> TcpConnect(const std::string& ip, int port, int timeoutMs);

// A numeric IPv4 or IPv6 address (as opposed to a host name).
bool IsNumericAddress(const std::string& text);

// A loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
bool IsLoopbackAddress(const std::string& ip);

// An address of this machine: loopback, unspecified (0.0.0.0, ::), or an address
// of one of its network interfaces. A text that is no numeric address is not.
bool IsLocalAddress(const std::string& ip);

// The same address written two ways (an IPv4-mapped IPv6 address equals its IPv4
// form); false when either text is no numeric address.
bool SameAddress(const std::string& a, const std::string& b);

// This machine's host name; "localhost" when it has none.
std::string LocalHostName();

}  // namespace plat
