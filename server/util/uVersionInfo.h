#pragma once
// Version information of a program file: the ten version strings and the file
// version as four numbers. Only the running program has version strings (they
// are compiled in when it is built); any other file has none and gives ten
// empty texts and four zeros.
#include <string>

namespace zuvo {

// The ten version strings, as a program carries them.
struct TVersionStrings {
    std::string CompanyName;
    std::string FileDescription;
    std::string FileVersion;
    std::string InternalName;
    std::string LegalCopyright;
    std::string LegalTrademarks;
    std::string OriginalFilename;
    std::string ProductName;
    std::string ProductVersion;
    std::string Comments;
};

class TVersionInfo {
public:
    // Reads the version information of `FileName` ("\" taken as "/"). Raises
    // EConvertError "'%s' is not a valid integer value" when the file version has
    // four parts and one of them is not an integer.
    explicit TVersionInfo(const std::string& FileName);
    // The same from a given set of strings.
    explicit TVersionInfo(const TVersionStrings& strings);

    // The strings compiled into this program.
    static TVersionStrings ProgramStrings();

    std::string CompanyName;
    std::string FileDescription;
    std::string FileVersion;
    std::string InternalName;
    std::string LegalCopyright;
    std::string LegalTrademarks;
    std::string OriginalFilename;
    std::string ProductName;
    std::string ProductVersion;
    std::string Comments;
    int MajorVersion = 0;
    int MinorVersion = 0;
    int Release = 0;
    int Build = 0;

private:
    void Fill(const TVersionStrings& s);
};

}  // namespace zuvo
