#pragma once
// The settings dialog of Paramirax: every setting of one settings file on
// tabbed pages, a File menu that creates, opens and saves the file, and a Help
// menu. The controls are the working copy; IniToControls fills them from the
// model after it changed (start, New, Open), ControlsToIni copies them back
// before a save. The item pages (CGI, ISAPI, external programs, folders) change
// the model's lists at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QSpinBox>

#include "editor/uZuvoHTTPIni.h"
#include "platform/MessageBox.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QToolButton;

namespace editor {

inline constexpr std::string_view SEditorTitle = "Zuvo Paramirax";

class TButtonPages;
class THelpViewer;

// Everything modal that the dialog opens; tests replace it so that nothing
// waits for a user.
class TEditorDialogs {
public:
    virtual ~TEditorDialogs() = default;
    // File > Open's dialog; no value when it is cancelled.
    virtual std::optional<std::string> OpenFileName(QWidget* parent);
    // The save dialog of File > Save (`saveAs` false) or of File > Save As; no
    // value when it is cancelled.
    virtual std::optional<std::string> SaveFileName(QWidget* parent, bool saveAs);
    // The list-editing dialog on a "|" list; gives the text back unchanged unless
    // the dialog ends with OK.
    virtual std::string ListDialog(QWidget* parent, const std::string& text);
    // A box with one OK button, captioned with the program's title.
    virtual void Message(const std::string& text, plat::MessageKind kind);
};

// A number field with up-down buttons: whole numbers from 0 up to the largest
// value its setting holds (the server reads a 32-bit integer; a field in
// seconds stores the number times its scale, so it goes up to what still fits).
// It shows a stored value divided by its scale (1000 for the fields in seconds,
// the remainder dropped), also one outside its range, and gives back the stored
// value itself unless the user changed the number, so that a value the field
// cannot show survives a save. A number typed beyond the range is refused with a
// tip that names the range, never cut without a word.
class TNumberEdit : public QSpinBox {
public:
    explicit TNumberEdit(int scale = 1, QWidget* parent = nullptr);
    // The largest number the user may enter (a port's 65535).
    void SetLimit(int maximum);
    void SetStored(int value);
    // The stored value while the user has not changed the number, else the number times the scale.
    int Stored() const;
    bool Edited() const { return edited_; }
    // The tip shown when a typed number is out of range.
    QString RangeText() const;

protected:
    QValidator::State validate(QString& input, int& pos) const override;

private:
    int scale_;
    int limit_;
    int stored_ = 0;
    bool edited_ = false;
    bool setting_ = false;
};

class TfrmMain : public QMainWindow {
public:
    // FormCreate: the model with its initial values, shown in the controls.
    // `dialogs` null means the real dialogs.
    explicit TfrmMain(std::shared_ptr<TEditorDialogs> dialogs = nullptr, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Called once the window has closed (the program ends its event loop there).
    void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
    // The HTML help page that Help > Contents shows.
    void SetHelpFile(std::string path) { helpFile_ = std::move(path); }
    const std::string& HelpFile() const { return helpFile_; }

    THTTPIni& Ini() { return *ini_; }

    void IniToControls();
    void ControlsToIni();

    // File and Help menus.
    void actFileNewExecute();
    void actFileOpenExecute();
    void actFileOpenAccept(const std::string& fileName);
    void actFileSaveExecute();
    void actFileSaveAsExecute();
    void actFileSaveAsAccept(const std::string& fileName);
    void actFileExitExecute();
    void actHelpContentsExecute();
    void mnuAboutClick();

    // Enable rules, MySQL preview, project ID.
    void UpdateCheckStatus();
    void MySQLCommandChange();
    void btnGenIDClick();

    // Item pages.
    void RefreshCGIList();
    void lstCGIClick();
    void actCGIAddExecute();
    void actCGIModifyExecute();
    void actCGIDeleteExecute();
    void actCGIUpExecute();
    void actCGIDownExecute();
    void RefreshISAPIList();
    void lstISAPIClick();
    void actISAPIAddExecute();
    void actISAPIModifyExecute();
    void actISAPIDeleteExecute();
    void actISAPIUpExecute();
    void actISAPIDownExecute();
    void RefreshShellExecList();
    void lstShellExecClick();
    void actShellExecAddExecute();
    void actShellExecModifyExecute();
    void actShellExecDeleteExecute();
    void actShellExecUpExecute();
    void actShellExecDownExecute();
    void RefreshDirectoriesList();
    void lstDirectoriesClick();
    void actDirectoriesAddExecute();
    void actDirectoriesModifyExecute();
    void actDirectoriesDeleteExecute();
    void actDirectoriesUpExecute();
    void actDirectoriesDownExecute();
    void ActionListUpdate();

    // The "..." buttons of the "|" lists.
    void btnActiveXClick();
    void btnDefaultDocumentsClick();
    void btnWebServerCGIDocumentsClick();
    void btndotNetDefaultDocumentsClick();
    void btnCGIExClick();
    void btnISAPIExtensionsClick();

    // The virtual-path grid.
    void vleVirtualPathsValidate(int row, int column);
    void btnVirtualPathsAddClick();
    void btnVirtualPathsDelClick();

    // Menu and pages.
    QMenu* mnuFile;
    QMenu* mnuHelp;
    QAction* actFileNew;
    QAction* actFileOpen;
    QAction* actFileSave;
    QAction* actFileSaveAs;
    QAction* actFileExit;
    QAction* actHelpContents;
    QAction* mnuAbout;
    TButtonPages* pcMain;
    QTabWidget* pcDatabase;
    QTabWidget* pcAPI;
    TButtonPages* pcSMTPServerType;
    TButtonPages* pcSMTPSendType;

    // "Main"
    QLineEdit* edProjectID;
    QPushButton* btnGenID;
    QLineEdit* edActiveX;
    QToolButton* btnActiveX;
    QCheckBox* chkMainAllowMultipleInstance;
    QCheckBox* chkMainShutDownOnEject;
    QCheckBox* chkMainLockCD;
    QCheckBox* chkSplashScreenShow;
    QLineEdit* edSplashScreen;
    TNumberEdit* edTime;
    QCheckBox* chkBrowserOpen;
    QLineEdit* edBrowserUrl;
    QLineEdit* edBrowserPath;
    QCheckBox* chkShowIcon;
    QLineEdit* edTrayIcon;
    QLineEdit* edAboutBox;
    QCheckBox* chkShowHint;
    QLineEdit* edHint;
    QCheckBox* chkShutdownOnTimeout;
    TNumberEdit* edShutdownTimeout;
    // "Web Server"
    QCheckBox* chkStartWebServer;
    QLineEdit* edDefaultDocuments;
    QToolButton* btnDefaultDocuments;
    TNumberEdit* edtWebServerPort;
    QLineEdit* edtWebServerIP;
    TNumberEdit* edtWebServerTimeout;
    QCheckBox* chkWebServerDisconnect;
    QCheckBox* chkWebServerSSI;
    QLineEdit* edtWebServerCGIDocuments;
    QToolButton* btnWebServerCGIDocuments;
    QLineEdit* edLogPath;
    QLabel* lbLogLevel;
    QComboBox* cmbLogLevel;
    // "ASP Classic"
    QCheckBox* chkStartASPClassic;
    QLineEdit* edASPClassicDefaultDocument;
    TNumberEdit* edASPClassicPort;
    QLineEdit* edASPClassicLogPath;
    QLabel* lbASPClassicLogLevel;
    QComboBox* cmbASPClassicLogLevel;
    QTableWidget* vleVirtualPaths;
    QPushButton* btnVirtualPathsAdd;
    QPushButton* btnVirtualPathsDel;
    // "ASP.Net Server"
    QCheckBox* edStartdotNetWebServer;
    QLineEdit* eddotNetDefaultDocuments;
    QToolButton* btndotNetDefaultDocuments;
    TNumberEdit* eddotNetPort;
    QLineEdit* eddotNetInstallURL;
    // "SMTP Server"
    QCheckBox* chkSMTPStart;
    QLineEdit* edSMTPDefaultSender;
    QLineEdit* edSMTPIP;
    TNumberEdit* edSMTPPort;
    TNumberEdit* edSMTPTimeout;
    QComboBox* cmbSMTPServerType;
    QComboBox* cmbSMTPSendType;
    QLineEdit* edSMTPStorageDir;
    QCheckBox* chkSMTPSendOnShutdown;
    QGroupBox* grpSMTPServerType;
    QGroupBox* grpSMTPSendType;
    QLineEdit* edSMTPViaSMTPHost;
    TNumberEdit* edSMTPViaSMTPPort;
    QLineEdit* edSMTPRelayHost;
    TNumberEdit* edSMTPRelayPort;
    TNumberEdit* edSMTPRelayTimeout;
    TNumberEdit* edSMTPOnTimeoutTimeout;
    TNumberEdit* edSMTPOnCountCount;
    // "Databases"
    QCheckBox* chkMySQLStart;
    QCheckBox* chkMySQLCopyData;
    QLineEdit* edMySQLDaemonPath;
    QLineEdit* edMySQLBinDir;
    QLineEdit* edMySQLBaseDir;
    QLineEdit* edMySQLDataDir;
    QLineEdit* edMySQLDestDir;
    QLineEdit* edMySQLCustomParams;
    QLineEdit* edMySQLUsername;
    QLineEdit* edMySQLPassword;
    TNumberEdit* edMySQLPort;
    QCheckBox* chkMySQLOverwrite;
    QCheckBox* chkMySQLShutDown;
    QPlainTextEdit* memMySQLCommand;
    QCheckBox* chkFireBirdStart;
    QCheckBox* chkFireBirdEmbedded;
    QLineEdit* edFirebirdDaemonPath;
    QLineEdit* edFirebirdBaseDir;
    QLineEdit* edFirebirdDataDir;
    QLineEdit* edFirebirdDestDir;
    QCheckBox* chkFirebirdOverwrite;
    QCheckBox* chkFirebirdShutDown;
    QCheckBox* chkSQLiteCopyData;
    QLineEdit* edSQLiteDataDir;
    QLineEdit* edSQLiteDestinationDir;
    QCheckBox* chkSQLiteOverwrite;
    QCheckBox* chkMsAccessCopyData;
    QLineEdit* edMsAccessDataDir;
    QLineEdit* edMsAccessDestinationDir;
    QCheckBox* chkMsAccessOverwrite;
    QCheckBox* chkPostgreSQLStart;
    QLineEdit* edPostgreSQLDaemonPath;
    QLineEdit* edPostgreSQLDataDir;
    QLineEdit* edPostgreSQLDestDir;
    QLineEdit* edPostgreSQLCustomParams;
    TNumberEdit* edPostgreSQLPort;
    QCheckBox* chkPostgreSQLOverwrite;
    QCheckBox* chkPostgreSQLShutDown;
    // "CGI"
    QListWidget* lstCGI;
    QLineEdit* edCGIPath;
    QLineEdit* edCGIExtensions;
    QToolButton* btnCGIEx;
    QLineEdit* edCGIParams;
    QAction* actCGIAdd;
    QAction* actCGIDelete;
    QAction* actCGIModify;
    QAction* actCGIUp;
    QAction* actCGIDown;
    // "ISAPI"
    QListWidget* lstISAPI;
    QLineEdit* edISAPIPath;
    QLineEdit* edISAPIExtensions;
    QToolButton* btnISAPIExtensions;
    QAction* actISAPIAdd;
    QAction* actISAPIDelete;
    QAction* actISAPIModify;
    QAction* actISAPIUp;
    QAction* actISAPIDown;
    // "API"
    QLineEdit* edAPIShutdownFile;
    // "External Software"
    QListWidget* lstShellExec;
    QLineEdit* edShellExecPath;
    QLineEdit* edShellExecParams;
    QLineEdit* edShellExecDefaultDir;
    QComboBox* cmbShellExecShowModal;
    TNumberEdit* edShellExecWait;
    QCheckBox* chkShellExecExecAndWait;
    QAction* actShellExecAdd;
    QAction* actShellExecDelete;
    QAction* actShellExecModify;
    QAction* actShellExecUp;
    QAction* actShellExecDown;
    // "Directories"
    QListWidget* lstDirectories;
    QCheckBox* chkDirectoriesShutdown;
    QCheckBox* chkDirectoriesStart;
    QLineEdit* edDirectoriesPath;
    QAction* actDirectoriesAdd;
    QAction* actDirectoriesDelete;
    QAction* actDirectoriesModify;
    QAction* actDirectoriesUp;
    QAction* actDirectoriesDown;
    // "Cron"
    QCheckBox* chkEnableCron;
    QPlainTextEdit* memCronCommands;
    // "Warnings"
    QCheckBox* chkWarningsMain;
    QCheckBox* chkWarningsWebServer;
    QCheckBox* chkWarningsSQLite;
    QCheckBox* chkWarningsASPClassic;
    QCheckBox* chkWarningsMsAccess;
    QCheckBox* chkWarningsASPNet;
    QCheckBox* chkWarningsPostgreSQL;
    QCheckBox* chkWarningsSMTPServer;
    QCheckBox* chkWarningsFirebird;
    QCheckBox* chkWarningsExternalSoftwares;
    QCheckBox* chkWarningsMySQL;
    QCheckBox* chkWarningsDirectories;
    QCheckBox* chkWarningsCrontab;
    QCheckBox* chkWarningsLockCD;
    QCheckBox* chkWarningsActiveX;

    // The help window, once Help > Contents has opened it.
    THelpViewer* HelpViewer() const { return help_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildMenu();
    void BuildPages();
    void BindTransfers();
    void ConnectRules();
    // Enables a control together with its label.
    void Enable(QWidget* control, bool on);
    // Runs a handler; an error ends in the error box and the dialog stays as it was.
    void Guarded(const std::function<void()>& handler);
    // Selects a list row without it counting as the user's click, and shows its item.
    void SelectRow(QListWidget* list, int row);
    // Delete, Up and Down on an item page: change `list` at the row selected in
    // `box`, then refresh the page (and keep the moved item selected).
    template <class List>
    void DeleteSelected(List& list, QListWidget* box, void (TfrmMain::*refresh)());
    template <class List>
    void MoveSelected(List& list, QListWidget* box, int delta, void (TfrmMain::*refresh)());
    void EditListField(QLineEdit* field);

    std::shared_ptr<TEditorDialogs> dialogs_;
    std::unique_ptr<THTTPIni> ini_;
    std::string helpFile_;
    THelpViewer* help_ = nullptr;
    std::function<void()> onClosed_;
    bool programmatic_ = false;  // set while the dialog itself changes list selections or grid cells

    // Control and model field of every row of the transfer table.
    std::vector<std::pair<QLineEdit*, std::string THTTPIni::*>> texts_;
    std::vector<std::pair<QCheckBox*, bool THTTPIni::*>> ticks_;
    std::vector<std::pair<TNumberEdit*, int THTTPIni::*>> numbers_;
    // The label that is enabled and disabled with each control.
    std::vector<std::pair<QWidget*, QLabel*>> labels_;
};

}  // namespace editor
