#pragma once
// Message framing of the HTTP engine: how long a request's body is and how it
// is read, whether the client lets the connection stay open, and which answers
// carry no body. The connection loop asks these before it reads a body and the
// response writer before it writes a header, so both agree on where one
// message ends and the next begins.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Tcp.h"
#include "server/http/IdHeaderList.h"

namespace zuvo {

enum class TBodyFraming {
    None,        // no body
    Length,      // exactly Length bytes
    Chunked,     // the chunked transfer coding, decoded while read
};

struct TRequestFraming {
    TBodyFraming Kind = TBodyFraming::None;
    int64_t Length = 0;       // with Kind Length
    int Refusal = 0;          // 0, or the status that refuses the request (400, 413, 501)
    bool CloseAfter = false;  // the connection closes after this request in any case
};

// The framing of a request from its header lines:
// - Transfer-Encoding together with Content-Length: 400;
// - Transfer-Encoding other than the single coding "chunked": 501;
// - Content-Length values that are not plain decimal digits or that differ
//   (across lines or within a comma list): 400; a value above maxBody: 413;
// - a Content-Length or Transfer-Encoding name with blanks before its colon, a
//   value with control characters other than surrounding blanks and tabs, or a
//   folded value: 400;
// - a CR or NUL anywhere in a header line: 400;
// - neither header: no body, whatever the method.
// A chunked body of an HTTP/1.0 request is read, but the connection closes after it.
// The method does not matter: a POST without either header has an empty body.
TRequestFraming RequestFramingOf(const TIdHeaderList& lines, std::string_view method, std::string_view version,
                                 int64_t maxBody);

// Whether the client asks to close the connection after this request: a
// Connection token "close", or any protocol but HTTP/1.1 without the token
// "keep-alive" (tokens compare without regard to case, over every Connection line).
bool ClientAsksToClose(std::string_view version, const TIdHeaderList& lines);

// Answers of these statuses never carry a body: 1xx, 204 and 304.
bool StatusForbidsBody(int code);

// The size of a chunk-size line (hexadecimal digits, then optional blanks and
// ";" extensions, which hold no control character but the tab): -1 when the
// line is not one, INT64_MAX when it is too large to hold.
int64_t ChunkSizeOf(std::string_view line);

enum class TChunkedResult { Ok, TooLarge, Malformed };

// Decodes a chunked body as its bytes arrive, in pieces of any size: chunk-size
// lines, data, the line end after each chunk, then trailer lines (dropped, at
// most `trailerLimit` bytes of them) up to the empty line.
class TChunkedDecoder {
public:
    enum class State { More, Done, TooLarge, Malformed };
    // At most `limit` decoded bytes.
    explicit TChunkedDecoder(int64_t limit, size_t trailerLimit = 65536) : limit_(limit), trailerLimit_(trailerLimit) {}
    // Takes bytes from the front of `in`, handing decoded data to `sink`, and
    // returns how many it took: all of them unless the body ended (or went
    // wrong) inside them. Takes nothing once the state is not More.
    size_t Feed(std::string_view in, const std::function<void(const char*, size_t)>& sink);
    State Result() const { return state_; }
    int64_t Length() const { return length_; }

private:
    enum class Step { Size, Data, DataEnd, Trailer };
    int64_t limit_;
    size_t trailerLimit_;
    State state_ = State::More;
    Step step_ = Step::Size;
    std::string line_;
    int64_t left_ = 0;
    int64_t length_ = 0;
    size_t trailerBytes_ = 0;
};

// Reads a chunked body from the connection, waiting for its bytes, and hands
// the decoded bytes to `sink`, at most `limit` of them; `length` gets the
// decoded length. Peer closes and time-outs raise as the connection's reads do.
// `beforeWait`, when given, is called before each wait for more bytes with the
// bytes of the body (chunk lines included) taken so far.
TChunkedResult ReadChunkedBody(plat::TcpConnection& conn, const std::function<void(const char*, size_t)>& sink,
                               int64_t limit, int64_t& length,
                               const std::function<void(int64_t taken)>& beforeWait = nullptr);

}  // namespace zuvo
