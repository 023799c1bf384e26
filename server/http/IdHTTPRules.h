#pragma once
// Request rules that the connection loop applies before a request reaches the
// handler, and the parts of a request that the answer depends on:
// - which methods the server knows (others get 501), and which ones every
//   resource answers (GET, HEAD and POST; a resource that answers no other
//   method says so with 405 and an Allow line);
// - the Host lines of a request (at most one, a host with an optional port,
//   and one is required of HTTP/1.1), the host an absolute target names (the
//   same form), and the server name a Host value names;
// - a request path that cannot be decoded whole (a malformed escape) or that
//   would decode to a NUL byte (refused with 400);
// - the If-Modified-Since date that makes the answer to a GET or HEAD a 304.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/IdHeaderList.h"

namespace zuvo {

// GET, HEAD and POST.
bool IsBasicMethod(std::string_view method);
// A method the server knows (compared as sent, methods being case-sensitive:
// "get" is none): the basic three, PUT, DELETE,
// CONNECT, OPTIONS, TRACE, PATCH, and the methods of WebDAV and its
// extensions that web applications serve (PROPFIND, PROPPATCH, MKCOL, COPY,
// MOVE, LOCK, UNLOCK, REPORT, MKCALENDAR, SEARCH, ACL).
bool IsKnownMethod(std::string_view method);

// The Allow value of a resource that answers only the basic methods.
inline constexpr std::string_view BasicMethodsAllow = "GET, HEAD, POST";

// The status that refuses a request for its Host lines, 0 when they are
// fine: 400 for more than one Host line, for a value that is no host with an
// optional port, and for an HTTP/1.1 request without one. An empty value is
// allowed (a target without a host).
int HostRefusal(const TIdHeaderList& lines, std::string_view version);

// Whether the host that an absolute target names (the text after "://" up to
// the next "/", without a user part, in the path before any "?", with "\" read
// as "/") is a host with an optional port, as a Host value must be. True for a
// target that names none. That host takes the place of the Host line.
bool TargetHostValid(std::string_view target);

// A Host value without its port: "www.example" of "www.example:8443", "[::1]"
// of "[::1]:8080".
std::string HostWithoutPort(std::string_view host);

// Whether the path of a request target (up to "?") cannot be the path the
// server serves: a "%" not followed by two hexadecimal digits (a rule in front
// of the server would see another path than the one served), or a NUL byte, as
// it is or as "%00".
bool TargetPathMalformed(std::string_view target);

// The If-Modified-Since date of a GET or HEAD request, in seconds since the
// Unix epoch. None for other methods, without the header, with If-None-Match
// (which takes precedence), and for a value that is no HTTP date (IMF-fixdate,
// RFC 850 and asctime forms are read).
std::optional<int64_t> IfModifiedSinceOf(const TIdHeaderList& lines, std::string_view method);

}  // namespace zuvo
