#pragma once
// Answers as a client frames them off a byte stream, for tests that send
// pipelined requests and read everything until the server closes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StrUtils.h"
#include "server/http/IdHTTPFraming.h"
#include "server/http/IdHeaderList.h"

namespace httptest {

struct Answer {
    std::string statusLine;
    std::vector<std::string> lines;
    std::string body;

    bool HasName(std::string_view name) const {
        for (const std::string& l : lines)
            if (plat::SameText(zuvo::TIdHeaderList::NameOf(l), name)) return true;
        return false;
    }
    bool HasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Splits a byte stream into answers as a client would frame them: no body
// after HEAD (the first answer only, when `firstIsHead`), 1xx, 204 and 304;
// else Content-Length bytes, else everything to the end.
inline std::vector<Answer> SplitAnswers(std::string data, bool firstIsHead) {
    std::vector<Answer> out;
    while (!data.empty()) {
        size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) {
            out.push_back({"<incomplete> " + data, {}, {}});
            break;
        }
        Answer a;
        std::string head = data.substr(0, end);
        size_t pos = head.find("\r\n");
        a.statusLine = head.substr(0, pos);
        while (pos != std::string::npos) {
            size_t next = head.find("\r\n", pos + 2);
            a.lines.push_back(head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
            pos = next;
        }
        data.erase(0, end + 4);
        const int code = std::atoi(a.statusLine.c_str() + 9);
        size_t length = data.size();
        if ((out.empty() && firstIsHead) || zuvo::StatusForbidsBody(code)) {
            length = 0;
        } else {
            for (const std::string& l : a.lines)
                if (plat::SameText(zuvo::TIdHeaderList::NameOf(l), "Content-Length"))
                    length = std::min<size_t>(std::strtoull(l.c_str() + 15, nullptr, 10), data.size());
        }
        a.body = data.substr(0, length);
        data.erase(0, length);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace httptest
