/*
 * Works out what a shell start names and either passes it to the platform's document opener or
 * runs it directly. ShellExecuteProcess first makes the working folder and the target absolute.
 * URLs, folders, files that are not runnable, and programs the system will not execute go to Open.
 * Other programs are spawned in a new session with the split parameters. Every failure comes back
 * through Failed as a small start-error code, which ShellExecuteErrorText and
 * ShowShellExecuteError turn into text for an error box.
 */
#include "server/util/uZuvoShell.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// "scheme:..." with a scheme of two or more characters (one letter is a drive).
bool IsUrl(const std::string& s) {
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        char c = s[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string Absolute(const std::string& path) {
    // An empty path stays empty, meaning no working folder; a relative one is joined to the
    // current folder.
    if (path.empty() || path[0] == '/') return path;
    return plat::IncludeTrailingPathDelimiter(plat::CurrentDir()) + path;
}

TShellExecResult Open(const std::string& target, const std::string& dir) {
    TShellExecResult r;
    int code = plat::OpenDocument(target, dir, r.Process);
    // OpenDocument reports success as 0, which is mapped to kShellExecStarted so that Started() is
    // true; any other value is passed on as the start-error code.
    r.Code = code == 0 ? kShellExecStarted : code;
    return r;
}

TShellExecResult Failed(int code) {
    TShellExecResult r;
    r.Code = code;
    return r;
}

}  // namespace

TShellExecResult ShellExecuteProcess(const std::string& FileName, const std::string& Params,
                                     const std::string& Directory, TShowCmd ShowCmd,
                                     std::optional<std::vector<std::string>> Environment) {
    // An empty name is "file not found" (2), the same as a name that cannot be found.
    if (FileName.empty()) return Failed(2);
    const std::string dir = Absolute(plat::ToNativePath(Directory));
    // A working folder that is given but missing fails with 3 before anything is started.
    if (!dir.empty() && !plat::DirectoryExists(dir)) return Failed(3);
    if (IsUrl(FileName)) return Open(FileName, dir);

    std::string path = plat::ToNativePath(FileName);
    // A bare name is looked for on PATH first, then in the working folder, or in the current
    // folder when none is given; if it is in neither, the result is 2.
    if (path.find('/') == std::string::npos) {
        std::string found = plat::FindOnPath(path);
        if (!found.empty()) {
            path = found;
        } else {
            std::string local = plat::IncludeTrailingPathDelimiter(dir.empty() ? plat::CurrentDir() : dir) + path;
            if (!plat::PathExists(local)) return Failed(2);
            path = local;
        }
    } else if (path[0] != '/') {
        path = plat::IncludeTrailingPathDelimiter(dir.empty() ? plat::CurrentDir() : dir) + path;
    }

    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        // With ENOENT the parent folder decides the code: "/a/b/x" where /a/b is missing gives 3,
        // while a missing file in an existing folder gives 2.
        if (err == ENOENT) {
            std::string parent = plat::ExtractFilePath(path);
            return Failed(parent.empty() || plat::DirectoryExists(parent) ? 2 : 3);
        }
        return Failed(plat::StartErrorCode(err));
    }
    if (S_ISDIR(st.st_mode)) return Open(path, dir);
    // Folders, non-regular files and files we may not execute are opened as documents rather than
    // run.
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return Open(path, dir);

    plat::SpawnRequest req;
    req.program = path;
    // argv[0] is the resolved path, not the name as the caller wrote it.
    req.argv.push_back(path);
    for (std::string& a : plat::SplitArguments(Params)) req.argv.push_back(std::move(a));
    req.workDir = dir;
    // Without an environment, the optional stays empty and the program gets ours.
    req.env = std::move(Environment);
    req.group = plat::ProcessGroup::NewSession;
    req.hidden = ShowCmd == TShowCmd::Hide;
    TShellExecResult r;
    int err = plat::TrySpawn(req, r.Process);
    if (err == ENOEXEC) {
        // Executable bits on a document (common on removable media): open it.
        TShellExecResult doc = Open(path, dir);
        // If no opener is associated either, the spawn's own ENOEXEC code is reported instead of
        // the opener's.
        return doc.Code == plat::kNoAssociationCode ? Failed(plat::StartErrorCode(err)) : std::move(doc);
    }
    if (err != 0) return Failed(plat::StartErrorCode(err));
    r.Code = kShellExecStarted;
    return r;
}

std::string ShellExecuteErrorText(int Code) {
    switch (Code) {
        case 0: return "The operating system is out of memory or resources.";
        case 2: return "The specified file was not found.";
        case 3: return "The specified path was not found.";
        case 5: return "The operating system denied access to the specified file.";
        case 8: return "There was not enough memory to complete the operation.";
        case 11: return "The.EXE file is invalid(non - Win32.EXE or error in .EXE image).";
        case 26: return "A sharing violation occurred.";
        case 27: return "The filename association is incomplete or invalid.";
        case 28: return "The DDE transaction could not be completed because the request timed out.";
        case 29: return "The DDE transaction failed.";
        case 30: return "The DDE transaction could not be completed because other DDE transactions were being processed.";
        case 31: return "There is no application associated with the given filename extension.";
        case 32: return "The specified dynamic - link library was not found.";
        default: return "Unknown error.";
    }
}

void ShowShellExecuteError(int Code, const std::string& Text) {
    // These are exactly the codes that have a text in ShellExecuteErrorText, so any other code
    // shows Text alone, without "Unknown error.".
    static const int known[] = {0, 2, 3, 5, 8, 11, 26, 27, 28, 29, 30, 31, 32};
    std::string text = Text;
    for (int k : known)
        if (k == Code) text += "\r\n" + ShellExecuteErrorText(Code);
    plat::ShowMessageBox(text, "Error", plat::MessageKind::Error);
}

}  // namespace zuvo
