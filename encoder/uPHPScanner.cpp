#include "encoder/uPHPScanner.h"

namespace encoder {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Interpolations nest strings in code in strings; deeper than this is no real
// source, and the rest is then taken as unterminated.
constexpr int MaxDepth = 200;

bool IsLabelStart(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsLabelChar(unsigned char c) { return IsLabelStart(c) || (c >= '0' && c <= '9'); }
bool IsNewline(char c) { return c == '\n' || c == '\r'; }

class Scanner {
public:
    Scanner(std::string_view source, std::string_view lower, std::string_view end)
        : s_(source), l_(lower), end_(end), n_(source.size()) {}

    TBlockEnd Run(std::size_t from) {
        const std::size_t at = Code(from, false);
        if (halt_) return {npos, false, true};
        if (at >= n_) return {};
        return {at, lineCommentEnd_ == at, false};
    }

private:
    bool EndAt(std::size_t i) const { return !end_.empty() && l_.compare(i, end_.size(), end_) == 0; }

    // Code from `i`. At the top level: returns the position of the end text, or n_.
    // Inside an interpolation's braces: returns the position after the closing "}".
    std::size_t Code(std::size_t i, bool braces) {
        int depth = 0;
        while (i < n_) {
            if (!braces && EndAt(i)) return i;
            const char c = s_[i];
            switch (c) {
                case '\'':
                    i = Quoted(i);
                    break;
                case '"':
                case '`':
                    i = Interpolated(i, c);
                    break;
                case '#':
                    // "#[" opens an attribute, not a comment.
                    i = (i + 1 < n_ && s_[i + 1] == '[') ? i + 2 : LineComment(i + 1);
                    break;
                case '/':
                    if (i + 1 < n_ && s_[i + 1] == '/') i = LineComment(i + 2);
                    else if (i + 1 < n_ && s_[i + 1] == '*') i = BlockComment(i + 2);
                    else ++i;
                    break;
                case '<':
                    i = Heredoc(i);
                    break;
                case '{':
                    ++depth;
                    ++i;
                    break;
                case '}':
                    ++i;
                    if (braces && depth-- == 0) return i;
                    break;
                case '$':
                    // A variable's name is never a keyword.
                    ++i;
                    while (i < n_ && IsLabelChar(static_cast<unsigned char>(s_[i]))) ++i;
                    break;
                default:
                    if (IsLabelStart(static_cast<unsigned char>(c))) {
                        i = Label(i);
                        if (halt_) return n_;
                    } else {
                        ++i;
                    }
            }
            if (halt_ || deep_) return n_;
        }
        return n_;
    }

    // An identifier or keyword; notes __halt_compiler unless it names a member.
    std::size_t Label(std::size_t i) {
        std::size_t j = i;
        while (j < n_ && IsLabelChar(static_cast<unsigned char>(s_[j]))) ++j;
        if (l_.substr(i, j - i) == "__halt_compiler") {
            std::size_t k = i;
            while (k > 0 && (s_[k - 1] == ' ' || s_[k - 1] == '\t' || IsNewline(s_[k - 1]))) --k;
            const bool member = k >= 2 && (s_.substr(k - 2, 2) == "->" || s_.substr(k - 2, 2) == "::");
            if (!member) halt_ = true;
        }
        return j;
    }

    // '...': a backslash escapes the next character. Returns the position after the
    // closing quote, or n_.
    std::size_t Quoted(std::size_t i) const {
        for (++i; i < n_; ++i) {
            if (s_[i] == '\\') ++i;
            else if (s_[i] == '\'') return i + 1;
        }
        return n_;
    }

    // "..." or `...`: escapes, and "{$" and "${" interpolations holding code.
    std::size_t Interpolated(std::size_t i, char quote) {
        for (++i; i < n_;) {
            const char c = s_[i];
            if (c == '\\') i += 2;
            else if (c == quote) return i + 1;
            else if (c == '{' && i + 1 < n_ && s_[i + 1] == '$') i = Nested(i + 1);
            else if (c == '$' && i + 1 < n_ && s_[i + 1] == '{') i = Nested(i + 2);
            else ++i;
            if (deep_) return n_;
        }
        return n_;
    }

    std::size_t Nested(std::size_t i) {
        if (++level_ > MaxDepth) {
            deep_ = true;
            return n_;
        }
        i = Code(i, true);
        --level_;
        return i;
    }

    // A one-line comment ends before a line end or before the end text.
    std::size_t LineComment(std::size_t i) {
        while (i < n_ && !IsNewline(s_[i]) && !EndAt(i)) ++i;
        if (i < n_ && !IsNewline(s_[i])) lineCommentEnd_ = i;
        return i;
    }

    // No end text ends a /* */ comment; an unterminated one runs to the end.
    std::size_t BlockComment(std::size_t i) const {
        const std::size_t close = s_.find("*/", i);
        return close == npos ? n_ : close + 2;
    }

    // "<<<" LABEL, "<<<" "LABEL" or "<<<" 'LABEL' and a line end open a heredoc or
    // nowdoc; anything else is an operator.
    std::size_t Heredoc(std::size_t i) {
        if (s_.compare(i, 3, "<<<") != 0) return i + 1;
        std::size_t j = i + 3;
        while (j < n_ && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        char quote = 0;
        if (j < n_ && (s_[j] == '\'' || s_[j] == '"')) quote = s_[j++];
        const std::size_t labelStart = j;
        if (j >= n_ || !IsLabelStart(static_cast<unsigned char>(s_[j]))) return i + 3;
        while (j < n_ && IsLabelChar(static_cast<unsigned char>(s_[j]))) ++j;
        const std::string_view label = s_.substr(labelStart, j - labelStart);
        if (quote) {
            if (j >= n_ || s_[j] != quote) return i + 3;
            ++j;
        }
        if (j >= n_ || !IsNewline(s_[j])) return i + 3;
        j += s_.compare(j, 2, "\r\n") == 0 ? 2 : 1;
        return HeredocBody(j, label, quote == '\'');
    }

    // The body up to its closing label: the label at the start of a line, after
    // blanks, and not followed by a label character. A nowdoc has no escapes and no
    // interpolation.
    std::size_t HeredocBody(std::size_t i, std::string_view label, bool nowdoc) {
        bool lineStart = true;
        while (i < n_) {
            if (lineStart) {
                std::size_t k = i;
                while (k < n_ && (s_[k] == ' ' || s_[k] == '\t')) ++k;
                if (s_.compare(k, label.size(), label) == 0 &&
                    (k + label.size() >= n_ || !IsLabelChar(static_cast<unsigned char>(s_[k + label.size()])))) {
                    return k + label.size();
                }
                lineStart = false;
            }
            const char c = s_[i];
            if (IsNewline(c)) {
                i += s_.compare(i, 2, "\r\n") == 0 ? 2 : 1;
                lineStart = true;
            } else if (nowdoc) {
                ++i;
            } else if (c == '\\') {
                i += (i + 1 < n_ && !IsNewline(s_[i + 1])) ? 2 : 1;
            } else if (c == '{' && i + 1 < n_ && s_[i + 1] == '$') {
                i = Nested(i + 1);
            } else if (c == '$' && i + 1 < n_ && s_[i + 1] == '{') {
                i = Nested(i + 2);
            } else {
                ++i;
            }
            if (deep_) return n_;
        }
        return n_;
    }

    const std::string_view s_;
    const std::string_view l_;
    const std::string_view end_;
    const std::size_t n_;
    std::size_t lineCommentEnd_ = npos;
    int level_ = 0;
    bool halt_ = false;
    bool deep_ = false;
};

}  // namespace

std::size_t FindOpenText(std::string_view lower, std::string_view begin, std::size_t from) {
    if (begin.empty()) return npos;
    const bool phpTag = begin == "<?php";
    for (std::size_t at = lower.find(begin, from); at != npos; at = lower.find(begin, at + 1)) {
        if (!phpTag) return at;
        const std::size_t next = at + begin.size();
        if (next == lower.size()) return at;
        const char c = lower[next];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return at;
    }
    return npos;
}

TBlockEnd FindBlockEnd(std::string_view source, std::string_view lower, std::size_t from, std::string_view end) {
    return Scanner(source, lower, end).Run(from);
}

}  // namespace encoder
