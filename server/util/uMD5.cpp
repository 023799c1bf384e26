/*
 * Wraps libcrypto's EVP digest interface for MD5. A TDigestState owns one EVP context, created on
 * first start and freed by its deleter. DigestAdd and DigestFinish start the computation
 * themselves when needed. DigestFinish resets the context and clears started, so the same state
 * can be used again.
 */
#include "server/util/uMD5.h"

#include <openssl/evp.h>

#include "platform/Exceptions.h"

namespace zuvo {

void TDigestState::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

void DigestStart(TDigestState& state) {
    if (!state.ctx) {
        // The context is created once per state and reused by later starts.
        state.ctx.reset(EVP_MD_CTX_new());
        if (!state.ctx) throw plat::Exception("Out of memory");
    }
    if (EVP_DigestInit_ex(state.ctx.get(), EVP_md5(), nullptr) != 1)
        throw plat::Exception("MD5 digest is not available");
    state.started = true;
}

void DigestAdd(TDigestState& state, const void* bytes, std::size_t count) {
    if (!state.started) DigestStart(state);
    if (count == 0) return;
    if (EVP_DigestUpdate(state.ctx.get(), bytes, count) != 1) throw plat::Exception("MD5 digest failed");
}

TDigest DigestFinish(TDigestState& state) {
    if (!state.started) DigestStart(state);
    TDigest digest{};
    unsigned int len = 0;
    int ok = EVP_DigestFinal_ex(state.ctx.get(), digest.data(), &len);
    // The reset runs even when finalising failed, so the state stays usable after the exception.
    EVP_MD_CTX_reset(state.ctx.get());
    state.started = false;
    // The length check ensures all 16 bytes of the array were filled.
    if (ok != 1 || len != digest.size()) throw plat::Exception("MD5 digest failed");
    return digest;
}

TDigest DigestOfText(std::string_view text) {
    TDigestState state;
    DigestStart(state);
    DigestAdd(state, text.data(), text.size());
    return DigestFinish(state);
}

std::string DigestToHex(const TDigest& digest) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string MD5Hex(std::string_view text) { return DigestToHex(DigestOfText(text)); }

}  // namespace zuvo
