#pragma once
// The well-known folders behind the path macros. Product code asks the
// current provider; tests inject their own.
//
// Linux meaning:
//   program files  $XDG_DATA_HOME, else $HOME/.local/share
//   temp           $TMPDIR when it is a real folder owned by the user and not
//                  writable by group or others, else /tmp/zuvo-<uid> (made 0700,
//                  never a symlink, owned by the user), else /var/tmp/zuvo-<uid>
//   windows        /usr
//   system         /usr/bin
//   program        folder of /proc/self/exe
// Every value comes without a trailing separator.
#include <memory>
#include <string>
#include <vector>

namespace plat {

class FolderProvider {
public:
    virtual ~FolderProvider() = default;
    // Each may raise EOSError when the folder cannot be found or made.
    virtual std::string ProgramFilesDir() = 0;
    virtual std::string TempDir() = 0;
    virtual std::string WindowsDir() = 0;
    virtual std::string SystemDir() = 0;
    virtual std::string ProgramDir() = 0;
};

class SystemFolders : public FolderProvider {
public:
    std::string ProgramFilesDir() override;
    std::string TempDir() override;
    std::string WindowsDir() override { return "/usr"; }
    std::string SystemDir() override { return "/usr/bin"; }
    std::string ProgramDir() override;
};

// The folder provider in force; never null.
std::shared_ptr<FolderProvider> Folders();
// Installs a provider; nullptr restores the system's.
void SetFolderProvider(std::shared_ptr<FolderProvider> provider);

// A private temporary folder for `uid`: `tmpdirEnv` when it qualifies, else
// "<root>/zuvo-<uid>" under the first root where such a folder is (or can be made)
// a real folder owned by `uid` with mode 0700. Raises EOSError when none qualifies.
std::string ResolvePrivateTempDir(const char* tmpdirEnv, const std::vector<std::string>& roots, unsigned uid);

// Path of the running program file.
std::string ProgramFile();

}  // namespace plat
