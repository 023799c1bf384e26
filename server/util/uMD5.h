#pragma once
// MD5 message digests (RFC 1321) on libcrypto, and their hexadecimal text.
//
//   TDigestState s;
//   DigestStart(s);
//   DigestAdd(s, data, size);   // as often as needed
//   TDigest d = DigestFinish(s);
//
// Each computation keeps to its own state; nothing here is shared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zuvo {

using TDigest = std::array<std::uint8_t, 16>;

// The running state of one digest computation. Move-only.
struct TDigestState {
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx;
    bool started = false;
};

// Starts a new computation (any earlier one in `state` is dropped).
void DigestStart(TDigestState& state);
// Adds `count` bytes; starts the computation when it was not started.
void DigestAdd(TDigestState& state, const void* bytes, std::size_t count);
// Ends the computation and gives its digest; the state is cleared and must be
// started again before more bytes count.
TDigest DigestFinish(TDigestState& state);
// The digest of the text's bytes as stored.
TDigest DigestOfText(std::string_view text);
// 32 lower-case hexadecimal characters, high half of each byte first.
std::string DigestToHex(const TDigest& digest);
// DigestToHex(DigestOfText(text)).
std::string MD5Hex(std::string_view text);

}  // namespace zuvo
