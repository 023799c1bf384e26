/*
 * Builds TVersionInfo from the version strings compiled into the program, but only when the named
 * file is the running program; otherwise every field stays empty or zero. Both constructors go
 * through Fill, which copies the ten strings and then parses FileVersion into four numbers.
 */
#include "server/util/uVersionInfo.h"

#include <sys/stat.h>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "server/util/uVersionStrings.h"

namespace zuvo {

namespace {

// Whether `path` names the running program's file.
bool IsProgramFile(const std::string& path) {
    struct stat a, b;
    // Compares the device and inode against /proc/self/exe, so a link or another path to the same
    // file still matches; any failed stat gives false.
    return !path.empty() && stat(path.c_str(), &a) == 0 && stat("/proc/self/exe", &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

TVersionStrings TVersionInfo::ProgramStrings() {
    return {ZUVO_VS_COMPANYNAME,    ZUVO_VS_FILEDESCRIPTION,  ZUVO_VS_FILEVERSION, ZUVO_VS_INTERNALNAME,
            ZUVO_VS_LEGALCOPYRIGHT, ZUVO_VS_LEGALTRADEMARKS,  ZUVO_VS_ORIGINALFILENAME,
            ZUVO_VS_PRODUCTNAME,    ZUVO_VS_PRODUCTVERSION,   ZUVO_VS_COMMENTS};
}

TVersionInfo::TVersionInfo(const std::string& FileName) {
    if (IsProgramFile(plat::ToNativePath(FileName))) Fill(ProgramStrings());
}

TVersionInfo::TVersionInfo(const TVersionStrings& strings) { Fill(strings); }

void TVersionInfo::Fill(const TVersionStrings& s) {
    CompanyName = s.CompanyName;
    FileDescription = s.FileDescription;
    FileVersion = s.FileVersion;
    InternalName = s.InternalName;
    LegalCopyright = s.LegalCopyright;
    LegalTrademarks = s.LegalTrademarks;
    OriginalFilename = s.OriginalFilename;
    ProductName = s.ProductName;
    ProductVersion = s.ProductVersion;
    Comments = s.Comments;

    std::vector<std::string> parts;
    plat::ExtractStrings(".", " ", FileVersion, parts);
    if (parts.size() != 4) return;
    int numbers[4];
    for (size_t i = 0; i < 4; ++i) {
        auto v = plat::TryStrToInt(parts[i]);
        // The strings are already assigned when this throws, and the four numbers keep their
        // earlier values.
        if (!v) throw plat::EConvertError(plat::Format("'%s' is not a valid integer value", {parts[i]}));
        numbers[i] = *v;
    }
    // The numbers are assigned only after all four parts have parsed, so they never come out half
    // set.
    MajorVersion = numbers[0];
    MinorVersion = numbers[1];
    Release = numbers[2];
    Build = numbers[3];
}

}  // namespace zuvo
