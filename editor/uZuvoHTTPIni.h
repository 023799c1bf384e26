#pragma once
// The settings editor's model of http.ini: the server's model with the editor's
// item lists, the keys that only the editor uses, the writer and the project-ID
// generator.
//
// The editor's item lists (CGIList, ISAPIList, ShellExecList, DirectoryList)
// hide the server model's lists of the same names; through this class only the
// editor's are seen, and the server model's stay empty. ISAPI items carry no
// Params. The server-only [CGI-BIN] Extensions is never written.
//
// A save writes the editor's keys into the text of the file as it was opened:
// a key keeps its line when its value did not change, is changed in place
// when it did, and is appended to its section when the file lacks it; every
// other line (comments, blank lines, keys and sections the editor does not
// know, [CGI-BIN] Extensions, the Params of ISAPI sections) stays as it was,
// with its line end. Numbered sections follow the lists: a section travels
// with its item when the item moves, the section of a deleted item is
// removed, and so is any further section that the server would read after
// the last item (it was beyond a gap in the numbering before).
//
// LoadFromFile and SaveToFile hide the base class's reader; call them on this
// class. A failed open leaves the model, FileName included, as it was.
#include <string>
#include <vector>

#include "editor/uZuvoLists.h"
#include "platform/IniFile.h"
#include "server/config/uZuvoHTTPIni.h"

namespace editor {

// The items joined with "|": nothing before the first or after the last, the
// empty text for no items, items unchanged.
std::string JoinStrings(const std::vector<std::string>& items);

class THTTPIni : public zuvo::THTTPIni {
public:
    // Every field at its initial value, empty lists, no file name.
    THTTPIni();

    // Initial values of every setting, the editor-only keys included; empties the
    // item lists and the virtual paths and clears FileName.
    void SetDefaults() override;

    // Reads the file into the model, replacing the item lists and virtual paths.
    // A missing file raises plat::EFilerError "The http.ini file wasn't founded!",
    // a file that cannot be read raises plat::EFilerError; either way nothing of
    // the model changes.
    void LoadFromFile(const std::string& fileName);

    // SaveToFile(FileName).
    void Save();

    // Writes the whole model to `fileName` as told above; a new file gets the
    // editor's fixed order of sections and keys and CR LF line ends. User name
    // and password are scrambled. The text is
    // written to a new file beside the target and renamed over it; a new file is
    // readable by its owner only, an existing one keeps its permissions. When
    // `fileName` is a symbolic link, the target is the file it names (in that
    // file's folder) and the link stays as it was. FileName
    // takes the path once the file is written; CronLines is trimmed (CronCount
    // recounted) first. A value holding CR, LF or NUL is refused before anything
    // is written, and a file that cannot be written raises plat::EFilerError
    // "Unable to write to <path>", CR LF and the system's reason; the old file is
    // then untouched. A failed save leaves FileName as it was.
    void SaveToFile(const std::string& fileName);

    // The settings text that SaveToFile writes (trims CronLines and recounts
    // CronCount as SaveToFile does; raises for a value holding CR, LF or NUL).
    std::string SettingsText();

    // A new project ID: a new random GUID in upper-case hexadecimal, groups of
    // 8, 4, 4, 4 and 8 digits joined by hyphens (32 characters). The model is not changed.
    static std::string GenerateID();

    // [Main]
    bool MainLockCD = false;
    // [WebServer]
    bool WebServerSSI = true;
    std::string WebServerCGIDocuments;  // "|" list of extensions
    // [Warnings]
    bool WarningsMain = true;
    bool WarningsActiveXService = true;
    bool WarningsASPNETServerService = true;
    bool WarningsASPServerService = true;
    bool WarningsCrontabService = true;
    bool WarningsDirectoriesService = true;
    bool WarningsExternalSoftwaresService = true;
    bool WarningsFirebirdService = true;
    bool WarningsLockCDService = true;
    bool WarningsMsAccessService = true;
    bool WarningsMySQLService = true;
    bool WarningsPostgreSQLService = true;
    bool WarningsSMTPServerService = true;
    bool WarningsSQLiteService = true;
    bool WarningsWebServerService = true;

    TCGIList CGIList;                 // sections CGI0, CGI1 ...
    TISAPIList ISAPIList;             // sections ISAPI0, ISAPI1 ...
    TShellExecList ShellExecList;     // sections ShellExec0, ShellExec1 ...
    TDirerctoriesList DirectoryList;  // sections Directory0, Directory1 ...

private:
    plat::IniFile source_;  // the file as opened or last saved; empty for a new one

protected:
    void ReadExtraKeys(const plat::IniFile& ini) override;

private:
    void TakeNumberedItems();
    // The file as SaveToFile writes it.
    plat::IniFile Written();
    void SetEditorDefaults();
};

}  // namespace editor
