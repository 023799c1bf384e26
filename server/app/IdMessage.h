#pragma once
// A mail message in the internet message format: its header lines kept as they
// came (folded lines included), the body as bytes, and the address lists read
// from the To, Cc and Bcc headers. The stored form is the header lines, an empty
// line and the body, every line ended by CR LF; the form written to a mail
// server leaves out a Bcc header that the message may carry.
//
// A header line is a name of printable characters, blanks allowed before its
// colon (RFC 5322's obsolete syntax: "Bcc : x@y" is a Bcc header), then the
// value; lines starting with a blank or tab continue it.
//
// Messages may be as large as the SMTP server allows and of any shape, so the
// ones that travel through the server are never held whole: the receipt writes
// lines into the stored form as they come (TIdMessageWriter), and a message
// loaded from its file stays there (LoadFromFile), read a piece at a time when
// it is sent. Only small messages made in memory (Parse) hold their text.
//
// Who gets a message and who sent it are not the headers' business: the SMTP
// envelope (TIdSMTPEnvelope) says that.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

struct TIdEmailAddressItem {
    std::string Name;     // display name, may be empty
    std::string Address;  // "user@domain" as written, without angle brackets
};

using TIdEmailAddressList = std::vector<TIdEmailAddressItem>;

// The envelope of a message as an SMTP client gave it: the MAIL FROM address
// (empty for the null sender "<>") and the RCPT TO addresses as accepted, each
// once, in the order given.
struct TIdSMTPEnvelope {
    std::string Sender;
    TIdEmailAddressList Recipients;
};

// Whether an envelope address may go into a command line to another server:
// it holds no control character, no blank and no ">" (a bare CR, for one,
// ends a command at some servers, and what follows would be a command of its own).
bool IsSafeEnvelopeAddress(std::string_view address);

// Parses an address-list header value: "A <a@x>, b@y, \"Last, First\" <c@z>",
// groups ("team: a@x, b@y;"), comments in parentheses. Items without an address
// are left out.
TIdEmailAddressList ParseAddressList(std::string_view value);

// Whether `list` names `address` (compared without regard to ASCII case).
bool ListHasAddress(const TIdEmailAddressList& list, std::string_view address);

// Receives the output of the streaming pieces below, in pieces of any size.
using TIdMessageOutput = std::function<void(std::string_view)>;

// Writes a message's lines, as they come, in their stored form: header lines up
// to the first empty line (a line that is no header line starts the body early),
// an empty line, then the body, each line ended by CR LF. Header rules on the
// way: headers whose name `keepHeader` refuses are left out with their folded
// lines; a header `setName` takes the place of the first header of that name
// (the others are left out) or is added at the end of the header block; with
// `stuffDots` a line starting with "." gets a second one (the transmission
// form). Output is collected and handed on in pieces of about 64 KiB.
class TIdMessageFilter {
public:
    struct Rules {
        std::function<bool(std::string_view name)> keepHeader;  // none: every header
        std::string setName, setValue;                          // no name: none set
        bool stuffDots = false;
    };
    TIdMessageFilter(Rules rules, TIdMessageOutput out);

    // One whole line, without its end.
    void Line(std::string_view line) { Piece(line, true, true); }
    // Bytes of the text in any pieces: lines end at LF (a CR before it is
    // dropped); a line longer than 1 MiB passes in pieces.
    void Feed(std::string_view bytes);
    // The text has ended: a last line without LF counts, the header block ends
    // when it had not, and everything collected is handed on.
    void End();
    // Whether the header block has ended.
    bool InBody() const { return body_; }

private:
    void Piece(std::string_view text, bool start, bool ends);
    void EndHeaders();
    void Emit(std::string_view text);

    Rules rules_;
    TIdMessageOutput out_;
    std::string buffer_;   // output not yet handed on
    std::string pending_;  // a line of Feed's input not yet ended
    bool lineStart_ = true;
    bool body_ = false;
    bool anyHeader_ = false;
    bool placed_ = false;  // the set header is written
    bool passing_ = true;  // the current line (or header) is written
};

class TIdMessage {
public:
    // Parses a whole message in memory: header lines up to the first empty line
    // (a line that is no header line starts the body early), then the body.
    // Lines may end with CR LF or LF; the stored lines end with CR LF.
    static TIdMessage Parse(std::string_view text);

    // Writes the stored form to a file (raises EFilerError when it cannot).
    void SaveToFile(const std::string& path) const;
    // A message that stays in its file: HeaderLines holds only the headers that
    // name its addresses and identify it (From, Sender, To, Cc, Bcc, Message-Id;
    // at most 64 KiB of them), Body stays empty, and its text is read from the
    // file when it is written or sent. Raises EFilerError when the file cannot
    // be read.
    static TIdMessage LoadFromFile(const std::string& path);
    // The file of a loaded message; empty for one made in memory.
    const std::string& File() const { return file_; }

    // The stored form (a Bcc header included); of a loaded message, its file's
    // whole content (for small messages only).
    std::string Text() const;
    // The form sent to a mail server after DATA, up to (not including) the end
    // of data: no Bcc header, lines starting with "." doubled, an "X-Mailer"
    // header set to `mailAgent` when that is not empty. A loaded message is read
    // from its file a piece at a time.
    void WriteData(const std::string& mailAgent, const TIdMessageOutput& out) const;
    // The same in one text, ended by the "." line.
    std::string DataForSending(const std::string& mailAgent) const;

    // The unfolded value of the first header of that name; empty when missing.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // Replaces every header of that name by one line "name: value" (added at the
    // end of the header block when there was none). In memory only.
    void SetHeader(std::string_view name, std::string_view value);
    void RemoveHeader(std::string_view name);

    // The address lists of the To, Cc and Bcc headers.
    TIdEmailAddressList Recipients() const { return ParseAddressList(Header("To")); }
    TIdEmailAddressList CCList() const { return ParseAddressList(Header("Cc")); }
    TIdEmailAddressList BccList() const { return ParseAddressList(Header("Bcc")); }
    void SetBccList(const TIdEmailAddressList& list);
    // The first address of the From and Sender headers; empty when missing.
    std::string FromAddress() const;
    std::string SenderAddress() const;
    std::string MsgId() const { return Header("Message-Id"); }

    // Header lines as stored, each without its final CR LF (folded lines keep
    // their inner CR LF).
    std::vector<std::string> HeaderLines;
    // Every body line ended by CR LF.
    std::string Body;

private:
    std::string file_;
};

// Writes a message being received into its stored form in a file, line by line
// as it comes, with the header `name` set to `value` (the rule of SetHeader).
// Holds an exclusive lock (flock) on the file while it lives, so that a start
// of the program that clears away unfinished receipts passes this one by. A
// writer that was not committed removes its file when it goes.
class TIdMessageWriter {
public:
    // Opens `path` (an existing empty file) for writing; raises EFilerError.
    TIdMessageWriter(std::string path, std::string name, std::string value);
    ~TIdMessageWriter();
    TIdMessageWriter(const TIdMessageWriter&) = delete;
    TIdMessageWriter& operator=(const TIdMessageWriter&) = delete;

    // One line of the message, without its end. A write that fails is kept
    // for Commit to report; the lines after it are dropped.
    void AddLine(std::string_view line);
    // Ends the message and flushes it to disk; raises EFilerError when any
    // write failed. The file is then the caller's.
    void Commit();
    // Removes the file now; later lines are dropped.
    void Discard();
    const std::string& Path() const { return path_; }

private:
    void Write(std::string_view bytes);

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
    TIdMessageFilter filter_;
};

}  // namespace zuvo
