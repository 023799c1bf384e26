/*
 * Implements Format in one pass over `fmt`. Plain characters are copied, and each "%" specifier is
 * parsed into an optional index, a left flag, a width and a precision before its type letter. Then
 * one argument is taken, checked against that type and turned into text, which is padded to the
 * width last. `next` is one argument cursor that both "*" and the specifier's own argument
 * advance, and an "index:" prefix resets it, so later specifiers go on from there. Every mismatch
 * ends in Bad, which throws EConvertError.
 */
#include "platform/Format.h"

#include <cstdio>
#include <vector>

#include "platform/Exceptions.h"

namespace plat {
namespace {

[[noreturn]] void Bad(std::string_view fmt) {
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// Pads with spaces only; a width of 0, or text already as wide, leaves the text unchanged and
// never cuts it. "ab" at width 5 gives "   ab", or "ab   " when left.
std::string Pad(std::string s, int width, bool left) {
    if (width > 0 && static_cast<int>(s.size()) < width) {
        std::string fill(static_cast<size_t>(width) - s.size(), ' ');
        s = left ? s + fill : fill + s;
    }
    return s;
}

// Inserts thousands separators into the integer part of a plain decimal text.
std::string Group(const std::string& s) {
    // For "-1234567.50" the sign is skipped, the integer part ends at ".", and a comma follows
    // each digit with a nonzero multiple of three digits left, giving "-1,234,567.50".
    size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    std::string out = s.substr(0, start);
    for (size_t i = start; i < end; ++i) {
        out += s[i];
        size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) out += ',';
    }
    return out + s.substr(end);
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> list) {
    std::vector<const FormatArg*> args;
    // Pointers into the initializer list, which lives for the whole call, so take can index it.
    for (const auto& a : list) args.push_back(&a);
    std::string out;
    size_t next = 0;
    size_t i = 0;
    auto take = [&](size_t idx) -> const FormatArg& {
        if (idx >= args.size()) Bad(fmt);
        return *args[idx];
    };
    // A "*" consumes the next argument, which must be an integer; digits above 100000 raise. The
    // result tells whether a number was there, so a bare "." can mean precision 0.
    auto readNum = [&](int& value) -> bool {
        if (i < fmt.size() && fmt[i] == '*') {
            const FormatArg& a = take(next++);
            if (a.kind() != FormatArg::Kind::Signed && a.kind() != FormatArg::Kind::Unsigned) Bad(fmt);
            value = static_cast<int>(a.AsSigned());
            ++i;
            return true;
        }
        bool any = false;
        value = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            value = value * 10 + (fmt[i] - '0');
            if (value > 100000) Bad(fmt);
            any = true;
            ++i;
        }
        return any;
    };

    while (i < fmt.size()) {
        char c = fmt[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i >= fmt.size()) Bad(fmt);
        if (fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Optional "index:" prefix.
        size_t save = i;
        int num = 0;
        bool digits = false;
        // If no ":" follows these digits, `i` goes back to `save` and the same digits are read
        // again as the width: in "%5d", 5 becomes the width.
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && num < 100000) {
            num = num * 10 + (fmt[i++] - '0');
            digits = true;
        }
        if (digits && i < fmt.size() && fmt[i] == ':') {
            // "%1:s %s" formats argument 1 and then argument 2.
            next = static_cast<size_t>(num);
            ++i;
        } else {
            i = save;
        }
        bool left = false;
        if (i < fmt.size() && fmt[i] == '-') {
            left = true;
            ++i;
        }
        int width = 0;
        readNum(width);
        int prec = -1;
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            if (!readNum(prec)) prec = 0;
        }
        if (i >= fmt.size()) Bad(fmt);
        // OR with 0x20 folds an upper-case ASCII letter to lower case; a character that lands on
        // no case below goes to Bad.
        char type = static_cast<char>(fmt[i++] | 0x20);  // specifiers are case-insensitive
        const FormatArg& a = take(next++);
        std::string text;
        char buf[512];
        switch (type) {
        case 'd':
        case 'u':
        case 'x': {
            if (a.kind() == FormatArg::Kind::Float || a.kind() == FormatArg::Kind::Text) Bad(fmt);
            if (type == 'd') {
                long long v = a.AsSigned();
                bool neg = v < 0;
                // The magnitude is negated in unsigned arithmetic, so the most negative long long
                // does not overflow. Zeros pad the digits before the sign goes on: -5 with
                // precision 3 gives "-005".
                unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                text = std::to_string(mag);
                if (prec > 0 && static_cast<int>(text.size()) < prec) text.insert(0, static_cast<size_t>(prec) - text.size(), '0');
                if (neg) text.insert(0, "-");
            } else {
                unsigned long long v = a.AsUnsigned();
                // A negative value that fits in 32 bits prints as that pattern: -1 with "%x" gives
                // "FFFFFFFF"; smaller values use the 64-bit pattern from AsUnsigned.
                if (a.kind() == FormatArg::Kind::Signed && a.AsSigned() < 0 && a.AsSigned() >= INT32_MIN)
                    v = static_cast<uint32_t>(a.AsSigned());  // shown as its 32-bit pattern
                std::snprintf(buf, sizeof buf, type == 'u' ? "%llu" : "%llX", v);
                text = buf;
                if (prec > 0 && static_cast<int>(text.size()) < prec) text.insert(0, static_cast<size_t>(prec) - text.size(), '0');
            }
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm': {
            if (a.kind() != FormatArg::Kind::Float) Bad(fmt);
            double v = a.AsFloat();
            if (type == 'e') {
                // Precision defaults to 15 for e and g and to 2 for f, n and m; n and m are
                // printed fixed and then grouped, so 1234.5 with "%n" gives "1,234.50".
                std::snprintf(buf, sizeof buf, "%.*E", prec < 0 ? 15 : prec, v);
            } else if (type == 'g') {
                std::snprintf(buf, sizeof buf, "%.*G", prec < 0 ? 15 : prec, v);
            } else {
                std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, v);
            }
            text = buf;
            if (type == 'n' || type == 'm') text = Group(text);
            break;
        }
        case 's': {
            if (a.kind() != FormatArg::Kind::Text) Bad(fmt);
            std::string_view s = a.AsText();
            // Precision cuts text: "%.3s" of "abcdef" gives "abc".
            if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s = s.substr(0, static_cast<size_t>(prec));
            text.assign(s);
            break;
        }
        default:
            Bad(fmt);
        }
        // Width comes last, after the type's text: "%-6.2f" of 3.14159 gives "3.14  ".
        out += Pad(std::move(text), width, left);
    }
    return out;
}

}  // namespace plat
