#include "server/app/IdMessage.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// "Name:" at the start of a header line: printable characters other than ":"
// and the blank, then ":".
bool IsHeaderStart(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] > 32 && line[i] < 127 && line[i] != ':') ++i;
    return i > 0 && i < line.size() && line[i] == ':';
}

std::string HeaderName(std::string_view line) {
    size_t colon = line.find(':');
    return plat::TrimRight(line.substr(0, colon == std::string_view::npos ? line.size() : colon));
}

std::string Unfold(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') continue;
        out += value[i];
    }
    return plat::Trim(out);
}

std::string Unquote(std::string_view s) {
    std::string t = plat::Trim(s);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < t.size(); ++i) {
            if (t[i] == '\\' && i + 2 < t.size()) ++i;
            out += t[i];
        }
        return out;
    }
    return t;
}

void AddItem(TIdEmailAddressList& list, std::string_view raw) {
    std::string item = plat::Trim(raw);
    if (item.empty()) return;
    TIdEmailAddressItem a;
    size_t lt = item.rfind('<');
    if (lt != std::string::npos) {
        size_t gt = item.find('>', lt);
        a.Address = plat::Trim(item.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1));
        a.Name = Unquote(item.substr(0, lt));
    } else {
        a.Address = item;
    }
    if (!a.Address.empty()) list.push_back(std::move(a));
}

// Lines of `text` split at LF, a CR before the LF dropped; a last line without
// LF counts too.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        size_t len = end - pos;
        if (lf != std::string_view::npos && len > 0 && text[end - 1] == '\r') --len;
        lines.push_back(text.substr(pos, len));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return lines;
}

std::string QuoteName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

TIdEmailAddressList ParseAddressList(std::string_view v) {
    TIdEmailAddressList list;
    std::string cur;
    bool inQuote = false, inAngle = false;
    int comment = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\r' || c == '\n') continue;
        if (inQuote) {
            cur += c;
            if (c == '\\' && i + 1 < v.size()) {
                cur += v[++i];
            } else if (c == '"') {
                inQuote = false;
            }
            continue;
        }
        if (comment > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++comment;
            else if (c == ')') --comment;
            continue;
        }
        switch (c) {
        case '"': inQuote = true; cur += c; break;
        case '(': comment = 1; break;
        case '<': inAngle = true; cur += c; break;
        case '>': inAngle = false; cur += c; break;
        case ',':
        case ';':
            if (inAngle) {
                cur += c;
            } else {
                AddItem(list, cur);
                cur.clear();
            }
            break;
        case ':':
            // A group's display name ends here; its members follow.
            if (inAngle) cur += c;
            else cur.clear();
            break;
        default: cur += c;
        }
    }
    AddItem(list, cur);
    return list;
}

bool ListHasAddress(const TIdEmailAddressList& list, std::string_view address) {
    for (const auto& a : list)
        if (plat::SameText(a.Address, address)) return true;
    return false;
}

TIdMessage TIdMessage::Parse(std::string_view text) {
    TIdMessage m;
    std::vector<std::string_view> lines = SplitLines(text);
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) {
            ++i;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !m.HeaderLines.empty()) {
            m.HeaderLines.back() += "\r\n";
            m.HeaderLines.back() += line;
            continue;
        }
        if (!IsHeaderStart(line)) break;  // no empty line before the body
        m.HeaderLines.emplace_back(line);
    }
    for (; i < lines.size(); ++i) {
        m.Body += lines[i];
        m.Body += "\r\n";
    }
    return m;
}

std::string TIdMessage::Text() const {
    std::string out;
    for (const auto& h : HeaderLines) out += h + "\r\n";
    out += "\r\n";
    out += Body;
    return out;
}

std::string TIdMessage::DataForSending(const std::string& mailAgent) const {
    TIdMessage copy = *this;
    copy.RemoveHeader("Bcc");
    if (!mailAgent.empty()) copy.SetHeader("X-Mailer", mailAgent);
    const std::string text = copy.Text();
    std::string out;
    for (std::string_view line : SplitLines(text)) {
        if (!line.empty() && line[0] == '.') out += '.';
        out += line;
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

void TIdMessage::SaveToFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw plat::EFilerError(plat::Format("Cannot create file %s", {path}));
    const std::string text = Text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw plat::EFilerError("Stream write error");
}

TIdMessage TIdMessage::LoadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw plat::EFilerError(plat::Format("Cannot open file %s", {path}));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw plat::EFilerError("Stream read error");
    return Parse(text);
}

std::string TIdMessage::Header(std::string_view name) const {
    for (const auto& h : HeaderLines)
        if (plat::SameText(HeaderName(h), name)) return Unfold(std::string_view(h).substr(h.find(':') + 1));
    return {};
}

bool TIdMessage::HasHeader(std::string_view name) const {
    for (const auto& h : HeaderLines)
        if (plat::SameText(HeaderName(h), name)) return true;
    return false;
}

void TIdMessage::RemoveHeader(std::string_view name) {
    std::erase_if(HeaderLines, [&](const std::string& h) { return plat::SameText(HeaderName(h), name); });
}

void TIdMessage::SetHeader(std::string_view name, std::string_view value) {
    std::string line = std::string(name) + ": " + std::string(value);
    std::vector<std::string> kept;
    bool placed = false;
    for (auto& h : HeaderLines) {
        if (!plat::SameText(HeaderName(h), name)) {
            kept.push_back(std::move(h));
        } else if (!placed) {
            kept.push_back(line);  // the first one keeps its place
            placed = true;
        }
    }
    if (!placed) kept.push_back(line);
    HeaderLines = std::move(kept);
}

void TIdMessage::SetBccList(const TIdEmailAddressList& list) {
    if (list.empty()) {
        RemoveHeader("Bcc");
        return;
    }
    std::string value;
    for (const auto& a : list) {
        if (!value.empty()) value += ", ";
        value += a.Name.empty() ? a.Address : QuoteName(a.Name) + " <" + a.Address + ">";
    }
    SetHeader("Bcc", value);
}

std::string TIdMessage::FromAddress() const {
    TIdEmailAddressList l = ParseAddressList(Header("From"));
    return l.empty() ? std::string() : l.front().Address;
}

std::string TIdMessage::SenderAddress() const {
    TIdEmailAddressList l = ParseAddressList(Header("Sender"));
    return l.empty() ? std::string() : l.front().Address;
}

}  // namespace zuvo
