/*
 * Builds Set-Cookie text and splits Cookie header values into cookies kept in arrival order.
 * AddCookieLines reserves room, then gives each value to AddCookieLine. That cuts the value at
 * each ";" and passes every piece to AddCookieText, which stores it through Add.
 */
#include "server/http/IdCookies.h"

#include <algorithm>

namespace zuvo {

std::string TIdCookie::CookieText() const {
    std::string s = Name + "=" + Value;
    if (!Path.empty()) s += "; path=" + Path;
    if (!Domain.empty()) s += "; domain=" + Domain;
    return s;
}

TIdCookie& TIdServerCookies::AddCookieText(std::string_view text) {
    TIdCookie c;
    // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c". Text without "=" is
    // all name, with an empty value.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        c.Name = std::string(text);
    } else {
        c.Name = std::string(text.substr(0, eq));
        c.Value = std::string(text.substr(eq + 1));
    }
    return Add(std::move(c));
}

void TIdServerCookies::AddCookieLines(const std::vector<std::string>& values) {
    // Room for every cookie at once: growing a large list one cookie at a
    // time costs more than splitting the lines.
    size_t needed = items_.size();
    for (const std::string& value : values)
        needed += static_cast<size_t>(std::count(value.begin(), value.end(), ';')) + 1;
    items_.reserve(needed);
    for (const std::string& value : values) AddCookieLine(value);
}

void TIdServerCookies::AddCookieLine(std::string_view value) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    size_t start = 0;
    for (size_t semi = value.find(';'); semi != std::string_view::npos; semi = value.find(';', start)) {
        AddCookieText(value.substr(start, semi - start));
        start = semi + 1;
        while (start < value.size() && blank(value[start])) ++start;
    }
    size_t end = value.size();
    while (end > start && blank(value[end - 1])) --end;
    if (end > start) AddCookieText(value.substr(start, end - start));
}

TIdCookie& TIdServerCookies::Add(TIdCookie cookie) {
    items_.push_back(std::move(cookie));
    // The reference stays valid only until a later Add grows the vector.
    return items_.back();
}

}  // namespace zuvo
