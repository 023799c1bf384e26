#pragma once
// Content-type table: file extension (lower case, with its dot) to MIME type,
// made with a built-in list of common types.
#include <string>
#include <string_view>
#include <unordered_map>

namespace zuvo {

class TIdMimeTable {
public:
    // Loads the built-in list.
    TIdMimeTable();

    // Type of a file name's extension; "application/octet-stream" when unknown.
    std::string GetFileMIMEType(std::string_view fileName) const;
    // Adds a pair; the extension may be given with or without its dot and in any
    // case. Refuses (returns false, changes nothing) an empty extension or type
    // and an extension already in the table, so a known type is never replaced.
    bool AddMimeType(std::string_view ext, std::string_view mimeType);
    size_t Count() const { return types_.size(); }

private:
    std::unordered_map<std::string, std::string> types_;
};

}  // namespace zuvo
