#pragma once
// A mail message in the internet message format: its header lines kept as they
// came (folded lines included), the body as bytes, and the address lists read
// from the To, Cc and Bcc headers. The stored form is the header lines, an empty
// line and the body, every line ended by CR LF; the form written to a mail
// server leaves out a Bcc header that the message may carry.
//
// Who gets a message and who sent it are not the headers' business: the SMTP
// envelope (TIdSMTPEnvelope) says that.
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

// Parses an address-list header value: "A <a@x>, b@y, \"Last, First\" <c@z>",
// groups ("team: a@x, b@y;"), comments in parentheses. Items without an address
// are left out.
TIdEmailAddressList ParseAddressList(std::string_view value);

// Whether `list` names `address` (compared without regard to ASCII case).
bool ListHasAddress(const TIdEmailAddressList& list, std::string_view address);

class TIdMessage {
public:
    // Parses a whole message: header lines up to the first empty line (a line
    // that is no header line starts the body early), then the body. Lines may
    // end with CR LF or LF; the stored lines end with CR LF.
    static TIdMessage Parse(std::string_view text);

    // Writes and reads the stored form. Load raises EFilerError when the file
    // cannot be read; Save when it cannot be written.
    void SaveToFile(const std::string& path) const;
    static TIdMessage LoadFromFile(const std::string& path);

    // The stored form (a Bcc header included).
    std::string Text() const;
    // The form sent to a mail server: no Bcc header, lines starting with "."
    // doubled, ended by the "." line; an "X-Mailer" header set to `mailAgent`
    // when that is not empty.
    std::string DataForSending(const std::string& mailAgent) const;

    // The unfolded value of the first header of that name; empty when missing.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // Replaces every header of that name by one line "name: value" (added at the
    // end of the header block when there was none).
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
};

}  // namespace zuvo
