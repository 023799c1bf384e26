#include "server/app/uActiveXUtil.h"

#include <filesystem>
#include <system_error>

#include "platform/DynLib.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

namespace fs = std::filesystem;

using TRegistrationEntry = int (*)();

// Puts the current folder back when the call is over.
class CurrentFolderGuard {
public:
    CurrentFolderGuard() { saved_ = fs::current_path(ec_); }
    ~CurrentFolderGuard() {
        if (ec_) return;
        std::error_code ec;
        fs::current_path(saved_, ec);
    }
    CurrentFolderGuard(const CurrentFolderGuard&) = delete;
    CurrentFolderGuard& operator=(const CurrentFolderGuard&) = delete;

private:
    fs::path saved_;
    std::error_code ec_;
};

void CallEntry(const std::string& path, const char* entry) {
    std::string file = plat::ToNativePath(path);
    if (file.empty()) return;
    std::error_code ec;
    // Resolved before the current folder changes, so a relative name still
    // names the same file afterwards.
    fs::path full = fs::absolute(fs::path(file), ec);
    if (ec) return;
    CurrentFolderGuard guard;
    fs::current_path(full.parent_path(), ec);  // a missing folder leaves the current one
    plat::DynLib lib = plat::DynLib::Load(full.string());
    if (!lib) return;
    if (auto fn = lib.Function<TRegistrationEntry>(entry)) fn();
}

}  // namespace

void RegisterActiveX(const std::string& path) { CallEntry(path, "DllRegisterServer"); }

void UnregisterActiveX(const std::string& path) { CallEntry(path, "DllUnregisterServer"); }

}  // namespace zuvo
