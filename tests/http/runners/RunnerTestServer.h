#pragma once
// A real HTTP server on a loopback ephemeral port whose request handler the test
// sets, plus a parsed view of raw responses as a client reads them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/StrUtils.h"
#include "server/http/IdHTTPServer.h"
#include "tests/http/HttpTestClient.h"

namespace runnertest {

using Handler = std::function<void(zuvo::TIdPeerThread&, zuvo::TIdHTTPRequestInfo&, zuvo::TIdHTTPResponseInfo&)>;

class TestServer {
public:
    TestServer() {
        server.Bindings = {{"127.0.0.1", 0}};
        server.ServerSoftware = "ZuvoTest/1.0";
        server.OnCommandGet = [this](zuvo::TIdPeerThread& t, zuvo::TIdHTTPRequestInfo& rq,
                                     zuvo::TIdHTTPResponseInfo& rs) {
            if (handler) handler(t, rq, rs);
        };
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    ~TestServer() { server.SetActive(false); }

    // Sends one raw request and reads until the server closes.
    std::string Exchange(const std::string& raw, int timeoutMs = httptest::kReadLimitMs, bool* timedOut = nullptr) {
        httptest::RawClient c(port, timeoutMs);
        EXPECT_TRUE(c.Ok());
        c.Send(raw);
        return c.ReadAll(timedOut);
    }

    zuvo::TIdHTTPServer server;
    Handler handler;
    int port = 0;
};

struct Response {
    std::string statusLine;
    std::vector<std::string> headers;
    std::string body;          // as a client reads it: chunks decoded
    std::string wireBody;      // the body's bytes as they came, chunk framing included
    bool chunked = false;      // the body came in chunks
    bool complete = false;     // the header block is whole
    bool whole = false;        // and so is the body by its framing

    // Value of the first header named `name` (any case); "" when none.
    std::string Header(const std::string& name) const {
        for (const std::string& h : headers) {
            size_t c = h.find(':');
            if (c != std::string::npos && plat::SameText(h.substr(0, c), name)) return plat::Trim(h.substr(c + 1));
        }
        return {};
    }
    bool HasHeader(const std::string& name) const {
        for (const std::string& h : headers) {
            size_t c = h.find(':');
            if (c != std::string::npos && plat::SameText(h.substr(0, c), name)) return true;
        }
        return false;
    }
    bool HasLine(const std::string& line) const {
        for (const std::string& h : headers)
            if (h == line) return true;
        return false;
    }
};

// The first answer in `raw` (bytes read up to the end of the connection), its
// body framed as a client frames it (see httptest::TakeAnswer).
inline Response Parse(const std::string& raw) {
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.complete = true;
    std::string head = raw.substr(0, end);
    r.wireBody = raw.substr(end + 4);
    std::string data = raw;
    httptest::WireAnswer answer;
    httptest::TakeAnswer(data, answer, false, true);
    r.body = std::move(answer.body);
    r.chunked = answer.chunked;
    r.whole = answer.whole;
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        size_t nl = head.find("\r\n", pos);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(pos, nl - pos);
        if (first)
            r.statusLine = line;
        else
            r.headers.push_back(line);
        first = false;
        pos = nl + 2;
    }
    return r;
}

}  // namespace runnertest
