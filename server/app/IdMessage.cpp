/*
 * Reads, edits and streams mail messages, each held as header lines plus either a body string or
 * the path of a file holding the whole text. TIdMessageFilter is the shared streaming step: Feed
 * cuts incoming bytes into lines; Piece decides for each line whether a header passes, puts the
 * one set header in place and stuffs dots; Emit gathers output into pieces of about 64 KiB for the
 * output callback. End must follow the last Feed. WriteData, DataForSending and LoadFromFile each
 * run a message's text or file through a filter with their own rules. TIdMessageWriter writes
 * through a filter into an existing file and deletes that file unless Commit succeeds.
 */
#include "server/app/IdMessage.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// The size of the pieces in which files are read and output is handed on.
constexpr size_t kPieceSize = 64 * 1024;
// A longer line passes through a filter in pieces.
constexpr size_t kMaxLinePiece = 1024 * 1024;
// What a loaded message keeps of its headers.
constexpr size_t kMaxKeptHeaders = 64 * 1024;

// "Name:" at the start of a header line: printable characters other than ":"
// and the blank, then blanks or tabs (the obsolete syntax), then ":".
bool IsHeaderStart(std::string_view line) {
    // Examples: "Subject : x" stops the name at the blank, skips it and finds ":" (true); ": x"
    // has an empty name (false); "From x:" finds "x" after the blank (false).
    size_t i = 0;
    while (i < line.size() && line[i] > 32 && line[i] < 127 && line[i] != ':') ++i;
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
}

// Reads the open file `fd` from its start in pieces, handing each to `take`
// until it returns false or the file ends. Raises EFilerError on a read error.
void ReadPieces(int fd, const std::function<bool(std::string_view)>& take) {
    std::string buf(kPieceSize, '\0');
    off_t at = 0;
    for (;;) {
        // pread reads at an explicit offset, so each call starts at byte 0 whatever the
        // descriptor's position is, and that position is left unchanged.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw plat::EFilerError("Stream read error");
        if (n == 0) return;
        at += n;
        // A false result from `take` ends the reading early without an error.
        if (!take(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
}

// Gives the text before the first colon with trailing blanks cut, so "Subject :" gives "Subject";
// a line with no colon gives the whole line.
std::string HeaderName(std::string_view line) {
    size_t colon = line.find(':');
    return plat::TrimRight(line.substr(0, colon == std::string_view::npos ? line.size() : colon));
}

// Only CR and LF are dropped, so the blank that opens a folded line stays as a separator: "a\r\n
// b" gives "a b".
std::string Unfold(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') continue;
        out += value[i];
    }
    return plat::Trim(out);
}

// Inside the quotes, a backslash is dropped and the character after it is kept, so "a\"b" gives
// a"b. A backslash just before the closing quote is kept as it is. Text that is not wrapped in
// quotes is only trimmed.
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

// The last "<" marks the address, and the text before it is the display name: "Doe, J" <j@x> gives
// name Doe, J and address j@x. A missing ">" takes the rest of the item. With no "<", the whole
// item is the address. Items with an empty address are dropped.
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
    // A trailing LF adds no empty line, and a CR that is not before an LF stays in its line:
    // "a\r\nb\n" gives "a" and "b".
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

// The reverse of Unquote: puts a backslash before each quote and backslash, then wraps the name in
// quotes.
std::string QuoteName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Splits at "," or ";" outside quotes and angle brackets. Parenthesised comments are dropped,
// nested ones counted, and line breaks are ignored. A group's display name ends at ":". Example:
// Team: a@x, "B, C" <b@x>; gives a@x, then b@x named B, C.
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
            // The escape and the character after it are both kept, so that Unquote can resolve
            // them later and an escaped quote does not end the quoted part.
            if (c == '\\' && i + 1 < v.size()) {
                cur += v[++i];
            } else if (c == '"') {
                inQuote = false;
            }
            continue;
        }
        if (comment > 0) {
            // Inside a comment, the character after a backslash is skipped, so an escaped
            // parenthesis does not change the depth.
            if (c == '\\') ++i;
            else if (c == '(') ++comment;
            else if (c == ')') --comment;
            continue;
        }
        switch (c) {
        case '"': inQuote = true; cur += c; break;
        case '(': comment = 1; break;
        // A flag, not a count: the first ">" ends the bracket.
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
    // The item after the last separator; an empty one is dropped by AddItem.
    AddItem(list, cur);
    return list;
}

// Compares each address with plat::SameText and stops at the first match.
bool ListHasAddress(const TIdEmailAddressList& list, std::string_view address) {
    for (const auto& a : list)
        if (plat::SameText(a.Address, address)) return true;
    return false;
}

// Refuses control characters, DEL, blanks and ">", which would end the address or break the line
// it goes into. Bytes of 0x80 and above pass, and the empty address gives true.
bool IsSafeEnvelopeAddress(std::string_view address) {
    for (const char c : address) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ' ' || c == '>') return false;
    }
    return true;
}

// --- streaming ---------------------------------------------------------------

TIdMessageFilter::TIdMessageFilter(Rules rules, TIdMessageOutput out) : rules_(std::move(rules)), out_(std::move(out)) {}

// Output is handed on once 64 KiB have gathered; a piece can be larger when one append passes the
// bound. End hands on whatever is left.
void TIdMessageFilter::Emit(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kPieceSize) {
        out_(buffer_);
        buffer_.clear();
    }
}

// When no header of the set name appeared, the set header goes last in the header block. placed_
// keeps it from being written twice.
void TIdMessageFilter::EndHeaders() {
    if (!placed_ && !rules_.setName.empty()) Emit(rules_.setName + ": " + rules_.setValue + "\r\n");
    placed_ = true;
    Emit("\r\n");
    body_ = true;
}

// `start` marks the first piece of a line and `ends` its last; the later pieces of a long line
// follow the decision taken on its first piece. A header of the set name is written as name: value
// in place of the first such header, and it and any later ones pass no further, folded lines
// included. A line that opens with a blank before any header is no header, so it starts the body.
void TIdMessageFilter::Piece(std::string_view text, bool start, bool ends) {
    if (start) {
        if (!body_) {
            if (text.empty()) {
                EndHeaders();  // the empty line that ends the header block
                return;
            }
            const bool folded = (text[0] == ' ' || text[0] == '\t') && anyHeader_;
            if (folded) {
                // belongs to the header before it, kept or left out with it
            } else if (IsHeaderStart(text)) {
                anyHeader_ = true;
                const std::string name = HeaderName(text);
                if (!rules_.setName.empty() && plat::SameText(name, rules_.setName)) {
                    if (!placed_) Emit(rules_.setName + ": " + rules_.setValue + "\r\n");
                    placed_ = true;
                    passing_ = false;
                } else {
                    passing_ = !rules_.keepHeader || rules_.keepHeader(name);
                }
            } else {
                EndHeaders();  // no empty line before the body
            }
        }
        if (body_) passing_ = true;
        // Stuffing happens only at a line's start, so a body line "." goes out as ".." and cannot
        // be taken for the end mark that DataForSending appends.
        if (passing_ && rules_.stuffDots && !text.empty() && text[0] == '.') Emit(".");
    }
    if (!passing_) return;
    Emit(text);
    if (ends) Emit("\r\n");
}

// Bytes may be cut anywhere: a part line waits in pending_, and LF or CR LF end a line, which
// always goes out ending with CR LF.
void TIdMessageFilter::Feed(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            pending_.append(bytes.substr(pos));
            // A line of more than 1 MiB goes on as a piece that does not end its line, so a line
            // without LF never holds more than that in memory.
            if (pending_.size() > kMaxLinePiece) {
                // A CR at the end may be the one before the LF: it waits.
                const size_t keep = pending_.back() == '\r' ? 1 : 0;
                Piece(std::string_view(pending_).substr(0, pending_.size() - keep), lineStart_, false);
                lineStart_ = false;
                pending_.erase(0, pending_.size() - keep);
            }
            return;
        }
        std::string_view line = bytes.substr(pos, lf - pos);
        if (!pending_.empty()) {
            pending_.append(line);
            // The view points into pending_, which is cleared only after Piece has used it.
            line = pending_;
        }
        // A CR held back from an earlier piece is now at the end of pending_, so it is dropped
        // here as well.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Piece(line, lineStart_, true);
        lineStart_ = true;
        pending_.clear();
        pos = lf + 1;
    }
}

void TIdMessageFilter::End() {
    // A last line without LF still gets a CR LF, and so does a long line whose earlier pieces have
    // already been passed on, even when nothing is pending.
    if (!pending_.empty() || !lineStart_) Piece(pending_, lineStart_, true);
    pending_.clear();
    lineStart_ = true;
    // A text made only of headers still gets the set header and the empty line that ends the
    // header block.
    if (!body_) EndHeaders();
    if (!buffer_.empty()) out_(buffer_);
    buffer_.clear();
}

// Its rules keep every header, put name: value in place of the first header of that name, and
// stuff no dots. The output lambda writes to this object's file.
TIdMessageWriter::TIdMessageWriter(std::string path, std::string name, std::string value)
    : path_(std::move(path)),
      filter_(TIdMessageFilter::Rules{{}, std::move(name), std::move(value), false},
              [this](std::string_view bytes) { Write(bytes); }) {
    // Without O_CREAT the file must already exist. O_TRUNC empties it, O_NOFOLLOW refuses a
    // symbolic link as the last part of the path, and flock then waits for an exclusive lock.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd_ < 0) throw plat::EFilerError(plat::Format("Cannot create file %s", {path_}));
    ::flock(fd_, LOCK_EX);
}

// Unless Commit succeeded, the file is deleted, so a failure or an exception leaves no partial
// message. After Discard, fd_ is -1 and nothing is done here.
TIdMessageWriter::~TIdMessageWriter() {
    if (fd_ < 0) return;
    if (!committed_) ::unlink(path_.c_str());
    ::close(fd_);
}

// Retries short writes and EINTR. The first error is kept in error_, and all later output is
// dropped until Commit reports it.
void TIdMessageWriter::Write(std::string_view bytes) {
    while (fd_ >= 0 && error_ == 0 && !bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Lines are ignored once a write has failed or after Discard.
void TIdMessageWriter::AddLine(std::string_view line) {
    if (fd_ >= 0 && error_ == 0) filter_.Line(line);
}

// Flushes the filter's last line and buffer, then forces the data to disk with fsync. Only when
// every step succeeded is the file marked to stay.
void TIdMessageWriter::Commit() {
    if (fd_ < 0) throw plat::EFilerError(plat::Format("Cannot create file %s", {path_}));
    if (error_ == 0) filter_.End();
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (error_ != 0) throw plat::EFilerError("Stream write error");
    committed_ = true;
}

void TIdMessageWriter::Discard() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

// --- messages ------------------------------------------------------------------

TIdMessage TIdMessage::Parse(std::string_view text) {
    // Continuation lines are joined to their header with CR LF between them. The first empty line
    // ends the headers. A line that is no header start ends them too, and that line itself becomes
    // the body's first line.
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
    // Every body line gets CR LF, including a last line that had none in the text.
    for (; i < lines.size(); ++i) {
        m.Body += lines[i];
        m.Body += "\r\n";
    }
    return m;
}

// A message loaded from a file gives the file's bytes as they are; changes to HeaderLines do not
// show in that text.
std::string TIdMessage::Text() const {
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        if (!in) throw plat::EFilerError(plat::Format("Cannot open file %s", {file_}));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string out;
    for (const auto& h : HeaderLines) out += h + "\r\n";
    out += "\r\n";
    out += Body;
    return out;
}

// Drops every Bcc header, puts the mail agent in X-Mailer when one is given, and stuffs dots. A
// file is read in 64 KiB pieces rather than whole.
void TIdMessage::WriteData(const std::string& mailAgent, const TIdMessageOutput& out) const {
    TIdMessageFilter::Rules rules;
    rules.keepHeader = [](std::string_view name) { return !plat::SameText(name, "Bcc"); };
    if (!mailAgent.empty()) {
        rules.setName = "X-Mailer";
        rules.setValue = mailAgent;
    }
    rules.stuffDots = true;
    TIdMessageFilter filter(std::move(rules), out);
    if (file_.empty()) {
        filter.Feed(Text());
    } else {
        plat::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid()) throw plat::EFilerError(plat::Format("Cannot open file %s", {file_}));
        ReadPieces(fd.Get(), [&](std::string_view piece) {
            filter.Feed(piece);
            return true;
        });
    }
    filter.End();
}

std::string TIdMessage::DataForSending(const std::string& mailAgent) const {
    std::string out;
    WriteData(mailAgent, [&](std::string_view piece) { out += piece; });
    // Every line from the filter ends with CR LF, so the end mark always stands on a line of its
    // own.
    out += ".\r\n";
    return out;
}

// Writes Text(), so a message loaded from a file saves that file's content, not its edited
// HeaderLines.
void TIdMessage::SaveToFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw plat::EFilerError(plat::Format("Cannot create file %s", {path}));
    const std::string text = Text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw plat::EFilerError("Stream write error");
}

TIdMessage TIdMessage::LoadFromFile(const std::string& path) {
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) throw plat::EFilerError(plat::Format("Cannot open file %s", {path}));
    // Only the headers that name the message's addresses and identify it, read
    // up to the end of the header block (or the bound).
    std::string kept;
    TIdMessageFilter::Rules rules;
    rules.keepHeader = [](std::string_view name) {
        for (const char* wanted : {"From", "Sender", "To", "Cc", "Bcc", "Message-Id"})
            if (plat::SameText(name, wanted)) return true;
        return false;
    };
    TIdMessageFilter filter(std::move(rules), [&](std::string_view piece) { kept += piece; });
    bool whole = true;
    // Returning false stops the reading once the body starts or the kept headers pass the bound,
    // so the body is never read here.
    ReadPieces(fd.Get(), [&](std::string_view piece) {
        filter.Feed(piece);
        if (kept.size() > kMaxKeptHeaders) whole = false;
        return whole && !filter.InBody();
    });
    if (whole) {
        filter.End();
    } else {
        // Over the bound: the last header kept may be cut, so it goes.
        size_t cut = 0;
        // Finds the start of the last line that is no continuation, so the last header goes
        // together with its folded lines. In "From: a\r\nTo: b\r\n c" the cut falls at 9, which
        // keeps only "From: a\r\n".
        for (size_t p = kept.find("\r\n"); p != std::string::npos; p = kept.find("\r\n", p + 2))
            if (p + 2 < kept.size() && kept[p + 2] != ' ' && kept[p + 2] != '\t') cut = p + 2;
        kept.resize(cut);
    }
    TIdMessage m;
    m.HeaderLines = Parse(kept).HeaderLines;
    // The body is not loaded: Text and WriteData read it from this path later.
    m.file_ = path;
    return m;
}

// Uses the first header of that name and gives its value after the first colon, unfolded and
// trimmed. A missing header and an empty one both give the empty text; HasHeader tells them apart.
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
    // Removes every header of that name; their continuation lines are stored in the same string
    // and go with them.
    std::erase_if(HeaderLines, [&](const std::string& h) { return plat::SameText(HeaderName(h), name); });
}

// The first header of that name is replaced where it stands and the later ones are dropped; with
// none, the new line goes last.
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
    // An empty list removes the header rather than writing an empty one.
    if (list.empty()) {
        RemoveHeader("Bcc");
        return;
    }
    std::string value;
    for (const auto& a : list) {
        if (!value.empty()) value += ", ";
        // Named entries come out as "Name" <address>, with the name quoted by QuoteName.
        value += a.Name.empty() ? a.Address : QuoteName(a.Name) + " <" + a.Address + ">";
    }
    SetHeader("Bcc", value);
}

// The first address of the first From header; the empty text when there is none.
std::string TIdMessage::FromAddress() const {
    TIdEmailAddressList l = ParseAddressList(Header("From"));
    return l.empty() ? std::string() : l.front().Address;
}

std::string TIdMessage::SenderAddress() const {
    TIdEmailAddressList l = ParseAddressList(Header("Sender"));
    return l.empty() ? std::string() : l.front().Address;
}

}  // namespace zuvo
