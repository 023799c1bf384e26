/*
 * Maps file extensions to MIME types in a hash map filled from a built-in list at construction.
 * Keys are lower case with a leading dot: lookups lower-case a file name's extension, and
 * additions are brought into the same form first. A lookup that finds nothing answers the generic
 * binary type. An addition never overwrites a pair already present, so a built-in type is never
 * replaced.
 */
#include "server/http/IdMimeTable.h"

#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// Both texts are string literals, copied into std::string keys and values when the table is built.
struct Entry {
    const char* ext;
    const char* type;
};

// Keys here must be lower case with their dot, the only form a lookup can match. Several
// extensions may share one type, as ".jpg", ".jpeg" and ".jpe" do.
const Entry kBuiltIn[] = {
    // text and documents
    {".htm", "text/html"}, {".html", "text/html"}, {".shtml", "text/html"}, {".xhtml", "application/xhtml+xml"},
    {".css", "text/css"}, {".txt", "text/plain"}, {".text", "text/plain"}, {".log", "text/plain"},
    {".ini", "text/plain"}, {".csv", "text/csv"}, {".tsv", "text/tab-separated-values"}, {".rtf", "application/rtf"},
    {".rtx", "text/richtext"}, {".xml", "text/xml"}, {".xsl", "text/xml"}, {".dtd", "application/xml-dtd"},
    {".js", "application/javascript"}, {".mjs", "application/javascript"}, {".json", "application/json"},
    {".map", "application/json"}, {".vcf", "text/x-vcard"}, {".ics", "text/calendar"}, {".md", "text/markdown"},
    {".wml", "text/vnd.wap.wml"}, {".sgml", "text/sgml"}, {".sgm", "text/sgml"},
    {".pdf", "application/pdf"}, {".ps", "application/postscript"}, {".eps", "application/postscript"},
    {".ai", "application/postscript"}, {".doc", "application/msword"}, {".dot", "application/msword"},
    {".xls", "application/vnd.ms-excel"}, {".ppt", "application/vnd.ms-powerpoint"},
    {".pps", "application/vnd.ms-powerpoint"}, {".mdb", "application/x-msaccess"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"}, {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"}, {".epub", "application/epub+zip"},
    {".chm", "application/vnd.ms-htmlhelp"}, {".hlp", "application/winhlp"}, {".swf", "application/x-shockwave-flash"},
    {".rss", "application/rss+xml"}, {".atom", "application/atom+xml"}, {".wasm", "application/wasm"},
    // images
    {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"},
    {".png", "image/png"}, {".bmp", "image/bmp"}, {".ico", "image/x-icon"}, {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".webp", "image/webp"},
    {".avif", "image/avif"}, {".xbm", "image/x-xbitmap"}, {".pcx", "image/x-pcx"}, {".psd", "image/vnd.adobe.photoshop"},
    // audio and video
    {".mp3", "audio/mpeg"}, {".mpga", "audio/mpeg"}, {".wav", "audio/x-wav"}, {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"}, {".flac", "audio/flac"}, {".mid", "audio/midi"},
    {".midi", "audio/midi"}, {".wma", "audio/x-ms-wma"}, {".ra", "audio/x-realaudio"}, {".aif", "audio/x-aiff"},
    {".aiff", "audio/x-aiff"}, {".au", "audio/basic"}, {".snd", "audio/basic"},
    {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"},
    {".mpe", "video/mpeg"}, {".mov", "video/quicktime"}, {".qt", "video/quicktime"}, {".avi", "video/x-msvideo"},
    {".wmv", "video/x-ms-wmv"}, {".asf", "video/x-ms-asf"}, {".flv", "video/x-flv"}, {".webm", "video/webm"},
    {".ogv", "video/ogg"}, {".mkv", "video/x-matroska"}, {".3gp", "video/3gpp"},
    // fonts
    {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    // archives and binaries
    {".zip", "application/zip"}, {".gz", "application/gzip"}, {".tgz", "application/gzip"},
    {".tar", "application/x-tar"}, {".bz2", "application/x-bzip2"}, {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"}, {".jar", "application/java-archive"}, {".class", "application/java-vm"},
    {".exe", "application/octet-stream"}, {".dll", "application/octet-stream"}, {".bin", "application/octet-stream"},
    {".iso", "application/octet-stream"}, {".msi", "application/octet-stream"}, {".deb", "application/octet-stream"},
    {".dmg", "application/octet-stream"}, {".apk", "application/vnd.android.package-archive"},
    {".torrent", "application/x-bittorrent"}, {".latex", "application/x-latex"}, {".tex", "application/x-tex"},
    {".dvi", "application/x-dvi"}, {".sh", "application/x-sh"}, {".tcl", "application/x-tcl"},
};

// "PNG" and ".png" both give ".png". An empty text stays empty rather than becoming ".", so
// AddMimeType's length check refuses it.
std::string NormaliseExt(std::string_view ext) {
    std::string e = plat::LowerCase(ext);
    if (!e.empty() && e[0] != '.') e.insert(e.begin(), '.');
    return e;
}

}  // namespace

TIdMimeTable::TIdMimeTable() {
    // Reserves room for twice the built-in count, so pairs added later fit without an early
    // rehash.
    types_.reserve(std::size(kBuiltIn) * 2);
    // emplace keeps the first pair for an extension listed twice.
    for (const auto& e : kBuiltIn) types_.emplace(e.ext, e.type);
}

std::string TIdMimeTable::GetFileMIMEType(std::string_view fileName) const {
    // The lower-cased extension must equal a key exactly; no key is empty, so an empty extension
    // gets the default.
    std::string ext = plat::LowerCase(plat::ExtractFileExt(fileName));
    auto it = types_.find(ext);
    return it == types_.end() ? std::string("application/octet-stream") : it->second;
}

bool TIdMimeTable::AddMimeType(std::string_view ext, std::string_view mimeType) {
    std::string e = NormaliseExt(ext);
    // size < 2 refuses "" and a lone "."; the type is stored as given, with no case change and no
    // check of its form.
    if (e.size() < 2 || mimeType.empty()) return false;
    // second is false when the key exists; the stored pair is then left as it is.
    return types_.emplace(std::move(e), std::string(mimeType)).second;
}

}  // namespace zuvo
