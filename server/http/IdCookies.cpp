#include "server/http/IdCookies.h"

namespace zuvo {

std::string TIdCookie::CookieText() const {
    std::string s = Name + "=" + Value;
    if (!Path.empty()) s += "; path=" + Path;
    if (!Domain.empty()) s += "; domain=" + Domain;
    return s;
}

TIdCookie& TIdServerCookies::AddCookieText(std::string_view text) {
    TIdCookie c;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        c.Name = std::string(text);
    } else {
        c.Name = std::string(text.substr(0, eq));
        c.Value = std::string(text.substr(eq + 1));
    }
    return Add(std::move(c));
}

TIdCookie& TIdServerCookies::Add(TIdCookie cookie) {
    items_.push_back(std::move(cookie));
    return items_.back();
}

}  // namespace zuvo
