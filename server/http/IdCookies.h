#pragma once
// Cookies of a request ("Cookie" headers) and of a response ("Set-Cookie" lines).
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

struct TIdCookie {
    std::string Name;
    std::string Value;
    std::string Path;    // sent as "; path=..." when not empty
    std::string Domain;  // sent as "; domain=..." when not empty

    // The Set-Cookie value: name=value followed by the attributes that are set.
    std::string CookieText() const;
};

class TIdServerCookies {
public:
    // A cookie from its text: the name before the first "=", the value after it.
    TIdCookie& AddCookieText(std::string_view text);
    // The cookies of one Cookie header value, in one pass: the text before
    // each ";" is one cookie (an empty one too), blanks and control characters
    // after each ";" are skipped, and the rest after the last ";", trimmed at
    // both ends, is the last cookie when it is not empty.
    void AddCookieLine(std::string_view value);
    // The cookies of every Cookie header value of a request, in their order.
    void AddCookieLines(const std::vector<std::string>& values);
    TIdCookie& Add(TIdCookie cookie);
    size_t Count() const { return items_.size(); }
    const TIdCookie& operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    void Clear() { items_.clear(); }

private:
    std::vector<TIdCookie> items_;
};

}  // namespace zuvo
