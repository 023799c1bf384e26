#pragma once
// Type-checked formatter for the specifiers that settings and messages use:
//   "%" [index ":"] ["-"] [width] ["." precision] type
// types d (signed), u (unsigned), x (upper-case hex), e, f, g, n, m (floating
// point), s (text); "%%" is a percent sign; width and precision may be "*".
// A specifier whose type does not fit its argument, a missing argument or a
// bad specifier raises EConvertError. Outside text is never passed as `fmt`.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace plat {

class FormatArg {
public:
    enum class Kind { Signed, Unsigned, Float, Text };

    FormatArg(int v) : kind_(Kind::Signed), i_(v) {}
    FormatArg(long v) : kind_(Kind::Signed), i_(v) {}
    FormatArg(long long v) : kind_(Kind::Signed), i_(v) {}
    FormatArg(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
    FormatArg(unsigned long v) : kind_(Kind::Unsigned), u_(v) {}
    FormatArg(unsigned long long v) : kind_(Kind::Unsigned), u_(v) {}
    FormatArg(double v) : kind_(Kind::Float), f_(v) {}
    FormatArg(const char* s) : kind_(Kind::Text), s_(s ? s : "") {}
    FormatArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
    FormatArg(bool) = delete;  // no single text for it; format explicitly

    Kind kind() const { return kind_; }
    long long AsSigned() const { return kind_ == Kind::Signed ? i_ : static_cast<long long>(u_); }
    unsigned long long AsUnsigned() const { return kind_ == Kind::Unsigned ? u_ : static_cast<unsigned long long>(i_); }
    double AsFloat() const { return f_; }
    std::string_view AsText() const { return s_; }

private:
    Kind kind_;
    long long i_ = 0;
    unsigned long long u_ = 0;
    double f_ = 0;
    std::string_view s_;
};

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

}  // namespace plat
