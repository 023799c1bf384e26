/*
 * Reads one line from `in`, drops a trailing CR, and prints the scrambled line. Text over the
 * scrambler's limit gives exit code 1 and a message on `err`. IsScrambleOption decides whether
 * this path runs.
 */
#include "editor/uScrambleOption.h"

#include <istream>
#include <ostream>

#include "editor/uEncrypt.h"

namespace editor {

namespace {
constexpr size_t kMaxText = 65535;  // the scrambler's byte counter is 16 bits wide
}

bool IsScrambleOption(const std::vector<std::string>& args) {
    return args.size() == 1 && args[0] == "--scramble";
}

int RunScrambleOption(std::istream& in, std::ostream& out, std::ostream& err) {
    std::string text;
    std::getline(in, text);
    // Removes the CR of a CR LF line end so it is not scrambled with the text.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > kMaxText) {
        err << "Paramirax: the text is longer than " << kMaxText << " bytes\n";
        return 1;
    }
    out << EncryptText(text) << '\n';
    // A failed write to `out` also ends with exit code 1.
    return out.good() ? 0 : 1;
}

}  // namespace editor
