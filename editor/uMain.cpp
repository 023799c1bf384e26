/*
 * Runs the settings dialog over one THTTPIni model. The constructor builds the menus, fills three
 * tables that pair controls with model members and connects the rules. It ends with IniToControls,
 * while ControlsToIni copies the controls back only just before a save. New and Open change the
 * model and reload every control from it. Changes the code makes itself run under programmatic_,
 * so handlers meant for the user skip them. File dialogs and messages go through dialogs_, and
 * text controls keep the bytes they were given beside the text they show.
 */
#include "editor/uMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "editor/uAbout.h"
#include "editor/uButtonPages.h"
#include "editor/uHelp.h"
#include "editor/uMainControls.h"
#include "encoder/uListDialog.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "server/config/uMySQLCommand.h"

namespace editor {

namespace {

// Lines of a text broken at CR, LF or CR LF; a break at the very end opens no
// further line, and the empty text has none (a memo's line list).

std::string JoinLines(const std::vector<std::string>& lines, std::string_view separator) {
    // Puts separator between items and none after the last: {"a", "b"} with "\r\n" gives "a\r\nb",
    // and no lines give the empty text.
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

// Stores the lines joined by CR LF as bytes and joined by LF as the shown text, and shows the
// latter. MemoLines hands both, with the current text, to Kept and splits the result again.
void SetMemoLines(QPlainTextEdit* memo, const std::string& bytes) {
    const std::vector<std::string> lines = plat::SplitLines(bytes);
    const QString shown = ToQ(JoinLines(lines, "\n"));
    memo->setProperty(BytesProperty, Bytes(JoinLines(lines, "\r\n")));
    memo->setProperty(ShownProperty, shown);
    memo->setPlainText(shown);
}

std::vector<std::string> MemoLines(const QPlainTextEdit* memo) {
    return plat::SplitLines(Kept(memo->property(BytesProperty), memo->property(ShownProperty), memo->toPlainText()));
}

// Keeps the cell's bytes and its shown text in item roles. ShownRole also holds the last accepted
// name for vleVirtualPathsValidate.
QTableWidgetItem* MakeCell(const std::string& bytes) {
    const QString shown = ToQ(bytes);
    auto* cell = new QTableWidgetItem(shown);
    cell->setData(BytesRole, Bytes(bytes));
    cell->setData(ShownRole, shown);
    return cell;
}

// A missing cell reads as empty.
std::string CellBytes(const QTableWidgetItem* cell) {
    return cell ? Kept(cell->data(BytesRole), cell->data(ShownRole), cell->text()) : std::string();
}

QString CellText(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* cell = grid->item(row, column);
    return cell ? cell->text() : QString();
}

}  // namespace

// ---------------------------------------------------------------------------
// Dialogs

std::optional<std::string> TEditorDialogs::OpenFileName(QWidget* parent) {
    // Only an existing file can be chosen, and http.ini is proposed first.
    QFileDialog dialog(parent, QStringLiteral("Select a http.ini file"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("INI Files (*.ini)"), QStringLiteral("All Files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("ini"));
    dialog.selectFile(QStringLiteral("http.ini"));
    // Cancel, or no file chosen, gives nullopt, and the caller then does nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    // encodeName turns the path into local file-name bytes.
    return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
}

std::optional<std::string> TEditorDialogs::SaveFileName(QWidget* parent, bool /*saveAs*/) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The dialog asks nothing when an existing file is chosen; saving then writes over it.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setNameFilters({QStringLiteral("INI Files (*.ini)"), QStringLiteral("All Files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("ini"));
    dialog.selectFile(QStringLiteral("http.ini"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
}

std::string TEditorDialogs::ListDialog(QWidget* parent, const std::string& text) {
    return encoder::ShowListDialog(text, encoder::EditorListVariant, parent);
}

// Every message carries the editor's title.
void TEditorDialogs::Message(const std::string& text, plat::MessageKind kind) {
    plat::ShowMessageBox(text, std::string(SEditorTitle), kind);
}

// ---------------------------------------------------------------------------
// Number fields

TNumberEdit::TNumberEdit(int scale, QWidget* parent)
    : QSpinBox(parent), scale_(scale > 0 ? scale : 1), limit_(std::numeric_limits<int>::max() / scale_) {
    // Values run from 0 to limit_, which keeps value times scale_ within int: with scale 1000, the
    // most is 2,147,483.
    setRange(0, limit_);
    setSingleStep(1);
    setGroupSeparatorShown(false);
    // edited_ marks only changes not made by SetStored or SetLimit; both raise setting_ around
    // their own changes.
    QObject::connect(this, &QSpinBox::valueChanged, this, [this] {
        if (!setting_) edited_ = true;
    });
}

// Clamped to the range 0 to INT_MAX / scale_. setRange can clamp the value and emit valueChanged,
// so setting_ keeps that from counting as an edit.
void TNumberEdit::SetLimit(int maximum) {
    limit_ = std::clamp(maximum, 0, std::numeric_limits<int>::max() / scale_);
    setting_ = true;
    setRange(0, limit_);
    setting_ = false;
}

// With scale 1000, a stored 2500 shows as 2, and Stored still returns 2500 until the user changes
// the value; a change to 3 then gives 3000.
void TNumberEdit::SetStored(int value) {
    setting_ = true;
    stored_ = value;
    edited_ = false;
    // A stored value outside the range is shown as it is: the range widens to it
    // until the next value is shown.
    const int shown = value / scale_;
    // Example: a stored -5 with scale 1 makes the range -5 to limit_.
    setRange(std::min(0, shown), std::max(limit_, shown));
    setValue(shown);
    setting_ = false;
}

// Uses the current range, which SetStored may have widened.
QString TNumberEdit::RangeText() const {
    return QStringLiteral("Enter a number from %1 to %2.").arg(minimum()).arg(maximum());
}

// Keeps the spin box's verdict and only adds the tooltip.
QValidator::State TNumberEdit::validate(QString& input, int& pos) const {
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state == QValidator::Invalid) {
        // A whole number that the range refuses: say so where the user types.
        QString digits = input;
        digits.remove(locale().groupSeparator());
        static const QRegularExpression wholeNumber(QStringLiteral("^-?[0-9]+$"));
        // Text that is not a whole number gets no tooltip, and neither does a hidden field; the
        // tooltip appears just below the field.
        if (wholeNumber.match(digits.trimmed()).hasMatch() && isVisible())
            QToolTip::showText(mapToGlobal(QPoint(0, height())), RangeText(), const_cast<TNumberEdit*>(this));
    }
    return state;
}

// An unedited field returns the value given to SetStored, exact even when it is no multiple of
// scale_ or lies outside the range.
int TNumberEdit::Stored() const { return edited_ ? value() * scale_ : stored_; }

// ---------------------------------------------------------------------------
// The dialog

TfrmMain::TfrmMain(std::shared_ptr<TEditorDialogs> dialogs, QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs ? std::move(dialogs) : std::make_shared<TEditorDialogs>()) {
    // Without dialogs given, the window makes its own TEditorDialogs.
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(ToQ(SEditorTitle));
    resize(567, 642);
    // Centres the 567 by 642 window on the primary screen's free area; without a screen the move
    // is skipped.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // If the program folder cannot be found, the help page is looked for relative to the working
    // folder.
    try {
        helpFile_ = plat::Folders()->ProgramDir() + "/help/Paramirax.html";
    } catch (const std::exception&) {
        helpFile_ = "help/Paramirax.html";
    }

    // The model exists before any control is built; IniToControls runs last, once every table and
    // connection is in place.
    ini_ = std::make_unique<THTTPIni>();
    BuildMenu();
    BuildPages();
    BindTransfers();
    ConnectRules();

    // Each page set opens at its first page.
    pcMain->SetCurrentIndex(0);
    pcDatabase->setCurrentIndex(0);
    IniToControls();
}

TfrmMain::~TfrmMain() = default;

// Builds the File and Help menus, with Named giving each action its object name; only Open has a
// keyboard shortcut.
void TfrmMain::BuildMenu() {
    QStyle* st = style();
    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    actFileNew = Named(mnuFile->addAction(st->standardIcon(QStyle::SP_FileIcon), QStringLiteral("&New")), "actFileNew");
    actFileOpen = Named(mnuFile->addAction(st->standardIcon(QStyle::SP_DialogOpenButton), QStringLiteral("&Open...")),
                        "actFileOpen");
    actFileOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    actFileSave =
        Named(mnuFile->addAction(st->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("&Save")), "actFileSave");
    actFileSaveAs = Named(mnuFile->addAction(st->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Save &As...")),
                          "actFileSaveAs");
    mnuFile->addSeparator();
    actFileExit = Named(mnuFile->addAction(st->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("E&xit")),
                        "actFileExit");
    mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    actHelpContents = Named(mnuHelp->addAction(st->standardIcon(QStyle::SP_DialogHelpButton), QStringLiteral("&Contents")),
                            "actHelpContents");
    mnuHelp->addSeparator();
    mnuAbout = Named(mnuHelp->addAction(st->standardIcon(QStyle::SP_MessageBoxInformation), QStringLiteral("&About...")),
                     "mnuAbout");

    // Each menu command runs its Execute or Click method.
    connect(actFileNew, &QAction::triggered, this, [this] { actFileNewExecute(); });
    connect(actFileOpen, &QAction::triggered, this, [this] { actFileOpenExecute(); });
    connect(actFileSave, &QAction::triggered, this, [this] { actFileSaveExecute(); });
    connect(actFileSaveAs, &QAction::triggered, this, [this] { actFileSaveAsExecute(); });
    connect(actFileExit, &QAction::triggered, this, [this] { actFileExitExecute(); });
    connect(actHelpContents, &QAction::triggered, this, [this] { actHelpContentsExecute(); });
    connect(mnuAbout, &QAction::triggered, this, [this] { mnuAboutClick(); });
}

// Each table pairs a control with a THTTPIni member pointer. IniToControls and ControlsToIni walk
// all three, so a plain text, tick or number setting needs only an entry here.
void TfrmMain::BindTransfers() {
    texts_ = {
        {edProjectID, &THTTPIni::MainProjectID},
        {edActiveX, &THTTPIni::MainActiveX},
        {edSplashScreen, &THTTPIni::SplashScreenFileName},
        {edBrowserUrl, &THTTPIni::BrowserUrl},
        {edBrowserPath, &THTTPIni::BrowserPath},
        {edTrayIcon, &THTTPIni::MainTrayIcon},
        {edAboutBox, &THTTPIni::MainAboutBox},
        {edHint, &THTTPIni::MainHint},
        {edDefaultDocuments, &THTTPIni::WebServerDefaultDocuments},
        {edtWebServerIP, &THTTPIni::WebServerIP},
        {edtWebServerCGIDocuments, &THTTPIni::WebServerCGIDocuments},
        {edLogPath, &THTTPIni::WebServerLogPath},
        {edASPClassicDefaultDocument, &THTTPIni::ASPClassicDefaultDocument},
        {edASPClassicLogPath, &THTTPIni::ASPClassicLogPath},
        {eddotNetDefaultDocuments, &THTTPIni::dotNetWebServerDefaultDocuments},
        {eddotNetInstallURL, &THTTPIni::dotNetWebServerInstallURL},
        {edSMTPDefaultSender, &THTTPIni::SMTPDefaultSender},
        {edSMTPIP, &THTTPIni::SMTPIP},
        {edSMTPStorageDir, &THTTPIni::SMTPStorageDir},
        {edSMTPViaSMTPHost, &THTTPIni::SMTPServerViaSMTPHost},
        {edSMTPRelayHost, &THTTPIni::SMTPServerRelayDNSHost},
        {edMySQLDaemonPath, &THTTPIni::MySQLDaemonPath},
        {edMySQLBinDir, &THTTPIni::MySQLBinDir},
        {edMySQLBaseDir, &THTTPIni::MySQLBaseDir},
        {edMySQLDataDir, &THTTPIni::MySQLDataDir},
        {edMySQLDestDir, &THTTPIni::MySQLDestinationDir},
        {edMySQLCustomParams, &THTTPIni::MySQLCustomParams},
        {edMySQLUsername, &THTTPIni::MySQLUsername},
        {edMySQLPassword, &THTTPIni::MySQLPassword},
        {edFirebirdDaemonPath, &THTTPIni::FirebirdDaemonPath},
        {edFirebirdBaseDir, &THTTPIni::FirebirdBaseDir},
        {edFirebirdDataDir, &THTTPIni::FirebirdDataDir},
        {edFirebirdDestDir, &THTTPIni::FirebirdDestinationDir},
        {edSQLiteDataDir, &THTTPIni::SQLiteDataDir},
        {edSQLiteDestinationDir, &THTTPIni::SQLiteDestinationDir},
        {edMsAccessDataDir, &THTTPIni::MsAccessDataDir},
        {edMsAccessDestinationDir, &THTTPIni::MsAccessDestinationDir},
        {edPostgreSQLDaemonPath, &THTTPIni::PostgreSQLDaemonPath},
        {edPostgreSQLDataDir, &THTTPIni::PostgreSQLDataDir},
        {edPostgreSQLDestDir, &THTTPIni::PostgreSQLDestinationDir},
        {edPostgreSQLCustomParams, &THTTPIni::PostgreSQLCustomParams},
        {edAPIShutdownFile, &THTTPIni::APIShutdownShutdownFile},
    };
    // Ticks are copied as they are; their effect on other controls comes from the rules in
    // ConnectRules.
    ticks_ = {
        {chkMainAllowMultipleInstance, &THTTPIni::MainAllowMultipleInstance},
        {chkMainShutDownOnEject, &THTTPIni::MainShutDownOnEject},
        {chkMainLockCD, &THTTPIni::MainLockCD},
        {chkSplashScreenShow, &THTTPIni::SplashScreenShow},
        {chkBrowserOpen, &THTTPIni::BrowserOpenUrl},
        {chkShowIcon, &THTTPIni::MainShowIcon},
        {chkShowHint, &THTTPIni::MainShowHint},
        {chkShutdownOnTimeout, &THTTPIni::ShutdownShutDownOnTimeOut},
        {chkStartWebServer, &THTTPIni::WebServerStart},
        {chkWebServerDisconnect, &THTTPIni::WebServerDisconnect},
        {chkWebServerSSI, &THTTPIni::WebServerSSI},
        {chkStartASPClassic, &THTTPIni::ASPClassicStart},
        {edStartdotNetWebServer, &THTTPIni::dotNetWebServerStart},
        {chkSMTPStart, &THTTPIni::SMTPStart},
        {chkSMTPSendOnShutdown, &THTTPIni::SMTPSendOnShutdown},
        {chkMySQLStart, &THTTPIni::MySQLStart},
        {chkMySQLCopyData, &THTTPIni::MySQLCopyDataToHardDisk},
        {chkMySQLOverwrite, &THTTPIni::MySQLOverwrite},
        {chkMySQLShutDown, &THTTPIni::MySQLShutDownOnExit},
        {chkFireBirdStart, &THTTPIni::FirebirdStart},
        {chkFireBirdEmbedded, &THTTPIni::FirebirdUseEmbedded},
        {chkFirebirdOverwrite, &THTTPIni::FirebirdOverwrite},
        {chkFirebirdShutDown, &THTTPIni::FirebirdShutDownOnExit},
        {chkSQLiteCopyData, &THTTPIni::SQLiteCopyDataToHardDisk},
        {chkSQLiteOverwrite, &THTTPIni::SQLiteOverwrite},
        {chkMsAccessCopyData, &THTTPIni::MsAccessCopyDataToHardDisk},
        {chkMsAccessOverwrite, &THTTPIni::MsAccessOverwrite},
        {chkPostgreSQLStart, &THTTPIni::PostgreSQLStart},
        {chkPostgreSQLOverwrite, &THTTPIni::PostgreSQLOverwrite},
        {chkPostgreSQLShutDown, &THTTPIni::PostgreSQLShutDownOnExit},
        {chkEnableCron, &THTTPIni::CronEnableCron},
        {chkWarningsMain, &THTTPIni::WarningsMain},
        {chkWarningsWebServer, &THTTPIni::WarningsWebServerService},
        {chkWarningsSQLite, &THTTPIni::WarningsSQLiteService},
        {chkWarningsASPClassic, &THTTPIni::WarningsASPServerService},
        {chkWarningsMsAccess, &THTTPIni::WarningsMsAccessService},
        {chkWarningsASPNet, &THTTPIni::WarningsASPNETServerService},
        {chkWarningsPostgreSQL, &THTTPIni::WarningsPostgreSQLService},
        {chkWarningsSMTPServer, &THTTPIni::WarningsSMTPServerService},
        {chkWarningsFirebird, &THTTPIni::WarningsFirebirdService},
        {chkWarningsExternalSoftwares, &THTTPIni::WarningsExternalSoftwaresService},
        {chkWarningsMySQL, &THTTPIni::WarningsMySQLService},
        {chkWarningsDirectories, &THTTPIni::WarningsDirectoriesService},
        {chkWarningsCrontab, &THTTPIni::WarningsCrontabService},
        {chkWarningsLockCD, &THTTPIni::WarningsLockCDService},
        {chkWarningsActiveX, &THTTPIni::WarningsActiveXService},
    };
    // Numbers go through TNumberEdit's SetStored and Stored, so values left untouched are saved
    // exactly as loaded.
    numbers_ = {
        {edTime, &THTTPIni::SplashScreenTime},
        {edShutdownTimeout, &THTTPIni::ShutdownTimeOut},
        {edtWebServerPort, &THTTPIni::WebServerPort},
        {edtWebServerTimeout, &THTTPIni::WebServerTimeout},
        {edASPClassicPort, &THTTPIni::ASPClassicPort},
        {eddotNetPort, &THTTPIni::dotNetWebServerPort},
        {edSMTPPort, &THTTPIni::SMTPPort},
        {edSMTPTimeout, &THTTPIni::SMTPTimeout},
        {edSMTPViaSMTPPort, &THTTPIni::SMTPServerViaSMTPPort},
        {edSMTPRelayPort, &THTTPIni::SMTPServerRelayDNSPort},
        {edSMTPRelayTimeout, &THTTPIni::SMTPServerRelayDNSTimeout},
        {edSMTPOnTimeoutTimeout, &THTTPIni::SMTPOnTimeoutServerTimeout},
        {edSMTPOnCountCount, &THTTPIni::SMTPOnCountServerCount},
        {edMySQLPort, &THTTPIni::MySQLPort},
        {edPostgreSQLPort, &THTTPIni::PostgreSQLPort},
    };
}

void TfrmMain::ConnectRules() {
    // Any of these ticks changes which fields are enabled.
    for (QCheckBox* box : {chkSplashScreenShow, chkBrowserOpen, chkShowIcon, chkShowHint, chkShutdownOnTimeout,
                           chkStartWebServer, chkStartASPClassic, edStartdotNetWebServer, chkSMTPStart, chkMySQLStart,
                           chkMySQLCopyData, chkFireBirdStart, chkFireBirdEmbedded, chkSQLiteCopyData,
                           chkMsAccessCopyData, chkPostgreSQLStart, chkEnableCron})
        connect(box, &QCheckBox::toggled, this, [this] { UpdateCheckStatus(); });
    // The SMTP type boxes choose which groups and pages are shown.
    for (QComboBox* combo : {cmbSMTPServerType, cmbSMTPSendType})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { UpdateCheckStatus(); });

    // Every field in this list rebuilds the MySQL command preview when its text changes, including
    // the Firebird, SQLite, Access and PostgreSQL ones.
    for (QLineEdit* edit :
         {edMySQLDaemonPath, edMySQLBaseDir, edMySQLDataDir, edMySQLBinDir, edMySQLUsername, edMySQLPassword,
          edMySQLDestDir, edMySQLCustomParams, edFirebirdDaemonPath, edFirebirdDataDir, edFirebirdDestDir,
          edFirebirdBaseDir, edSQLiteDataDir, edSQLiteDestinationDir, edMsAccessDataDir, edMsAccessDestinationDir,
          edPostgreSQLDaemonPath, edPostgreSQLDataDir, edPostgreSQLDestDir, edPostgreSQLCustomParams})
        connect(edit, &QLineEdit::textChanged, this, [this] { MySQLCommandChange(); });
    // textChanged follows each keystroke, before the number is committed.
    for (TNumberEdit* number : {edMySQLPort, edPostgreSQLPort})
        connect(number, &QSpinBox::textChanged, this, [this] { MySQLCommandChange(); });
    connect(chkMySQLCopyData, &QCheckBox::toggled, this, [this] { MySQLCommandChange(); });

    // Each "..." button opens the list dialog for its own field.
    connect(btnGenID, &QPushButton::clicked, this, [this] { btnGenIDClick(); });
    connect(btnActiveX, &QToolButton::clicked, this, [this] { btnActiveXClick(); });
    connect(btnDefaultDocuments, &QToolButton::clicked, this, [this] { btnDefaultDocumentsClick(); });
    connect(btnWebServerCGIDocuments, &QToolButton::clicked, this, [this] { btnWebServerCGIDocumentsClick(); });
    connect(btndotNetDefaultDocuments, &QToolButton::clicked, this, [this] { btndotNetDefaultDocumentsClick(); });
    connect(btnCGIEx, &QToolButton::clicked, this, [this] { btnCGIExClick(); });
    connect(btnISAPIExtensions, &QToolButton::clicked, this, [this] { btnISAPIExtensionsClick(); });

    // Only the user's edits are checked; the code's own cell changes run under programmatic_.
    connect(vleVirtualPaths, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* cell) {
        if (!programmatic_) vleVirtualPathsValidate(cell->row(), cell->column());
    });
    connect(btnVirtualPathsAdd, &QPushButton::clicked, this, [this] { btnVirtualPathsAddClick(); });
    connect(btnVirtualPathsDel, &QPushButton::clicked, this, [this] { btnVirtualPathsDelClick(); });

    // A row chosen by the user, with the mouse or the keyboard, shows its item,
    // and the buttons follow. A mouse press makes the row current before it
    // selects it, so both follow the selection, not the current row; a click on
    // the row already selected shows its item again.
    auto onClick = [this](QListWidget* list, void (TfrmMain::*handler)()) {
        connect(list, &QListWidget::itemSelectionChanged, this, [this, handler] {
            if (!programmatic_) (this->*handler)();
            ActionListUpdate();
        });
        // A change of current row alone only updates the buttons.
        connect(list, &QListWidget::currentRowChanged, this, [this] { ActionListUpdate(); });
        connect(list, &QListWidget::itemClicked, this, [this, handler] {
            (this->*handler)();
            ActionListUpdate();
        });
    };
    onClick(lstCGI, &TfrmMain::lstCGIClick);
    onClick(lstISAPI, &TfrmMain::lstISAPIClick);
    onClick(lstShellExec, &TfrmMain::lstShellExecClick);
    onClick(lstDirectories, &TfrmMain::lstDirectoriesClick);

    // Connects each item action to its handler; ActionListUpdate decides which ones are enabled.
    const std::pair<QAction*, void (TfrmMain::*)()> handlers[] = {
        {actCGIAdd, &TfrmMain::actCGIAddExecute},
        {actCGIDelete, &TfrmMain::actCGIDeleteExecute},
        {actCGIModify, &TfrmMain::actCGIModifyExecute},
        {actCGIUp, &TfrmMain::actCGIUpExecute},
        {actCGIDown, &TfrmMain::actCGIDownExecute},
        {actISAPIAdd, &TfrmMain::actISAPIAddExecute},
        {actISAPIDelete, &TfrmMain::actISAPIDeleteExecute},
        {actISAPIModify, &TfrmMain::actISAPIModifyExecute},
        {actISAPIUp, &TfrmMain::actISAPIUpExecute},
        {actISAPIDown, &TfrmMain::actISAPIDownExecute},
        {actShellExecAdd, &TfrmMain::actShellExecAddExecute},
        {actShellExecDelete, &TfrmMain::actShellExecDeleteExecute},
        {actShellExecModify, &TfrmMain::actShellExecModifyExecute},
        {actShellExecUp, &TfrmMain::actShellExecUpExecute},
        {actShellExecDown, &TfrmMain::actShellExecDownExecute},
        {actDirectoriesAdd, &TfrmMain::actDirectoriesAddExecute},
        {actDirectoriesDelete, &TfrmMain::actDirectoriesDeleteExecute},
        {actDirectoriesModify, &TfrmMain::actDirectoriesModifyExecute},
        {actDirectoriesUp, &TfrmMain::actDirectoriesUpExecute},
        {actDirectoriesDown, &TfrmMain::actDirectoriesDownExecute},
    };
    // The init-capture copies the handler, because a C++17 lambda cannot capture a structured
    // binding.
    for (const auto& [action, handler] : handlers)
        connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
}

// ---------------------------------------------------------------------------
// Transfer between the model and the controls

void TfrmMain::IniToControls() {
    // Shows the whole model in the controls; New and Open call it after changing the model.
    THTTPIni& ini = *ini_;
    for (const auto& [edit, field] : texts_) SetEditBytes(edit, ini.*field);
    // A tick that changes fires toggled and the enable rules; UpdateCheckStatus at the end also
    // covers ticks that did not change.
    for (const auto& [box, field] : ticks_) box->setChecked(ini.*field);
    for (const auto& [number, field] : numbers_) number->SetStored(ini.*field);
    // Log levels outside 0 to 2 show the first entry.
    auto logLevel = [](QComboBox* combo, int value) { combo->setCurrentIndex(value >= 0 && value <= 2 ? value : 0); };
    logLevel(cmbLogLevel, ini.WebServerLogLevel);
    logLevel(cmbASPClassicLogLevel, ini.ASPClassicLogLevel);
    // Server and send types outside the box's entries show no entry (-1).
    auto entry = [](QComboBox* combo, int value) {
        combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
    };
    entry(cmbSMTPServerType, ini.SMTPServerType);
    entry(cmbSMTPSendType, ini.SMTPSendType);

    // Rebuilding the grid fires itemChanged for each cell; the flag keeps those changes from being
    // validated.
    programmatic_ = true;
    vleVirtualPaths->setRowCount(0);
    for (const std::string& entryText : ini.ASPClassicVirtualPaths) {
        // Each entry is split at its first "=": "/a/=b=c" gives name "/a/" and value "b=c". An
        // entry without "=" becomes a name with an empty value.
        const size_t eq = entryText.find('=');
        const int row = vleVirtualPaths->rowCount();
        vleVirtualPaths->insertRow(row);
        vleVirtualPaths->setItem(row, 0, MakeCell(entryText.substr(0, eq)));
        vleVirtualPaths->setItem(row, 1, MakeCell(eq == std::string::npos ? std::string() : entryText.substr(eq + 1)));
    }
    programmatic_ = false;

    SetMemoLines(memCronCommands, ini.CronLines);

    // Each item page starts with empty fields and no selection.
    RefreshShellExecList();
    RefreshCGIList();
    RefreshISAPIList();
    RefreshDirectoriesList();
    // Applies the enable rules and the SMTP pages to the new ticks and choices, then rebuilds the
    // MySQL preview.
    UpdateCheckStatus();
    MySQLCommandChange();
}

// Copies every control back into the model; Save and Save As call it first.
void TfrmMain::ControlsToIni() {
    THTTPIni& ini = *ini_;
    for (const auto& [edit, field] : texts_) ini.*field = EditBytes(edit);
    for (const auto& [box, field] : ticks_) ini.*field = box->isChecked();
    // Unedited numbers keep their loaded value.
    for (const auto& [number, field] : numbers_) ini.*field = number->Stored();
    ini.WebServerLogLevel = cmbLogLevel->currentIndex();
    ini.ASPClassicLogLevel = cmbASPClassicLogLevel->currentIndex();
    // Held as 0 to 255: no selection (-1) arrives as 255.
    ini.SMTPServerType = static_cast<std::uint8_t>(cmbSMTPServerType->currentIndex());
    ini.SMTPSendType = static_cast<std::uint8_t>(cmbSMTPSendType->currentIndex());

    ini.ASPClassicVirtualPaths.clear();
    // Each grid row is saved as name=value, and a missing cell counts as empty.
    for (int row = 0; row < vleVirtualPaths->rowCount(); ++row)
        ini.ASPClassicVirtualPaths.push_back(CellBytes(vleVirtualPaths->item(row, 0)) + "=" +
                                             CellBytes(vleVirtualPaths->item(row, 1)));

    // The cron memo is saved as CR LF-joined lines together with their count.
    const std::vector<std::string> lines = MemoLines(memCronCommands);
    ini.CronCount = static_cast<int>(lines.size());
    ini.CronLines = JoinLines(lines, "\r\n");
}

// ---------------------------------------------------------------------------
// File and Help menus

void TfrmMain::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        dialogs_->Message(e.what(), plat::MessageKind::Error);
    }
}

void TfrmMain::actFileNewExecute() {
    // Resets the model to its defaults and shows the result in every control.
    ini_->SetDefaults();
    IniToControls();
}

void TfrmMain::actFileOpenExecute() {
    // Cancel leaves everything as it was.
    if (const auto name = dialogs_->OpenFileName(this)) actFileOpenAccept(*name);
}

void TfrmMain::actFileOpenAccept(const std::string& fileName) {
    // If loading throws, the controls are not refreshed and the error is shown.
    Guarded([&] {
        ini_->LoadFromFile(fileName);
        IniToControls();
    });
}

void TfrmMain::actFileSaveExecute() {
    // The controls are always copied into the model first. A model with a file name is saved to
    // that file; otherwise a file is asked for, and Cancel writes nothing.
    Guarded([&] {
        ControlsToIni();
        if (!ini_->FileName.empty()) {
            ini_->Save();
        } else if (const auto name = dialogs_->SaveFileName(this, false)) {
            ini_->SaveToFile(*name);
        }
    });
}

void TfrmMain::actFileSaveAsExecute() {
    // Always asks for a file, even when the model already has one.
    if (const auto name = dialogs_->SaveFileName(this, true)) actFileSaveAsAccept(*name);
}

void TfrmMain::actFileSaveAsAccept(const std::string& fileName) {
    Guarded([&] {
        ControlsToIni();
        ini_->SaveToFile(fileName);
    });
}

void TfrmMain::actFileExitExecute() {
    // The help window is closed before the dialog.
    if (help_ && help_->isVisible()) help_->close();
    close();
}

void TfrmMain::actHelpContentsExecute() {
    // One help window is made on first use, owned by the dialog, and reused after that.
    if (!help_) help_ = new THelpViewer(this);
    // A missing help file gives a warning that names the path looked for.
    if (!help_->ShowContents(helpFile_))
        dialogs_->Message(plat::Format("Cannot find the help file %s", {helpFile_}), plat::MessageKind::Warning);
}

void TfrmMain::mnuAboutClick() { ShowAboutBox(this); }

// Runs onClosed_ only when the close was accepted; main uses it to quit the event loop.
void TfrmMain::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && onClosed_) onClosed_();
}

// ---------------------------------------------------------------------------
// Enable rules, MySQL preview, project ID

void TfrmMain::Enable(QWidget* control, bool on) {
    control->setEnabled(on);
    for (const auto& [c, label] : labels_)
        if (c == control) label->setEnabled(on);
}

// Each control follows the tick or choice it depends on. Fields are disabled, not hidden; only the
// SMTP groups are hidden.
void TfrmMain::UpdateCheckStatus() {
    auto all = [this](std::initializer_list<QWidget*> controls, bool on) {
        for (QWidget* c : controls) Enable(c, on);
    };
    const bool mysql = chkMySQLStart->isChecked();
    all({edMySQLDaemonPath, edMySQLBinDir, edMySQLBaseDir, edMySQLDataDir, edMySQLCustomParams, edMySQLUsername,
         edMySQLPassword, edMySQLPort, chkMySQLShutDown},
        mysql);
    // The copy destination depends only on the copy tick, not on the start tick.
    all({edMySQLDestDir, chkMySQLOverwrite}, chkMySQLCopyData->isChecked());
    const bool firebird = chkFireBirdStart->isChecked();
    all({chkFireBirdEmbedded, edFirebirdDataDir, edFirebirdDestDir, chkFirebirdOverwrite}, firebird);
    // Firebird started in embedded mode needs no daemon path, base folder or shutdown.
    all({edFirebirdDaemonPath, edFirebirdBaseDir, chkFirebirdShutDown}, firebird && !chkFireBirdEmbedded->isChecked());
    all({edSQLiteDataDir, edSQLiteDestinationDir, chkSQLiteOverwrite}, chkSQLiteCopyData->isChecked());
    all({edMsAccessDataDir, edMsAccessDestinationDir, chkMsAccessOverwrite}, chkMsAccessCopyData->isChecked());
    all({edPostgreSQLDaemonPath, edPostgreSQLDataDir, edPostgreSQLDestDir, edPostgreSQLCustomParams, edPostgreSQLPort,
         chkPostgreSQLShutDown, chkPostgreSQLOverwrite},
        chkPostgreSQLStart->isChecked());
    all({chkMainAllowMultipleInstance, chkMainShutDownOnEject, edDefaultDocuments, btnDefaultDocuments,
         edtWebServerTimeout, edtWebServerPort, edtWebServerIP, chkWebServerDisconnect, edtWebServerCGIDocuments,
         btnWebServerCGIDocuments, edLogPath, cmbLogLevel},
        chkStartWebServer->isChecked());
    all({edSplashScreen, edTime}, chkSplashScreenShow->isChecked());
    all({edBrowserUrl, edBrowserPath}, chkBrowserOpen->isChecked());
    all({edTrayIcon}, chkShowIcon->isChecked());
    all({edHint}, chkShowHint->isChecked());
    all({edShutdownTimeout}, chkShutdownOnTimeout->isChecked());
    // Cron commands can be edited only while cron is enabled.
    all({memCronCommands}, chkEnableCron->isChecked());
    all({eddotNetDefaultDocuments, btndotNetDefaultDocuments, eddotNetPort, eddotNetInstallURL},
        edStartdotNetWebServer->isChecked());
    all({edASPClassicDefaultDocument, edASPClassicPort, vleVirtualPaths, edASPClassicLogPath, cmbASPClassicLogLevel},
        chkStartASPClassic->isChecked());
    const bool smtp = chkSMTPStart->isChecked();
    all({edSMTPDefaultSender, edSMTPIP, edSMTPPort, edSMTPTimeout, cmbSMTPServerType, cmbSMTPSendType,
         edSMTPStorageDir, chkSMTPSendOnShutdown},
        smtp);

    // The server-type group shows only while SMTP is started.
    grpSMTPServerType->setVisible(smtp);
    // The first send type has no page, so the group is hidden for it.
    grpSMTPSendType->setVisible(cmbSMTPSendType->currentIndex() != 0);
    // The pages show the settings of the chosen types: "Via SMTP" and "Relay" in
    // list order; "On Timeout" and "On Count Reached" follow "Transparent",
    // which has no page.
    const int serverType = cmbSMTPServerType->currentIndex();
    // Server types map to pages one to one; an index with no page leaves the current page in
    // place.
    if (serverType >= 0 && serverType < pcSMTPServerType->Count()) pcSMTPServerType->SetCurrentIndex(serverType);
    const int sendType = cmbSMTPSendType->currentIndex();
    // Send type 2 shows page 1; type 0 keeps the page as it was, inside the hidden group.
    if (sendType >= 1 && sendType - 1 < pcSMTPSendType->Count()) pcSMTPSendType->SetCurrentIndex(sendType - 1);
}

void TfrmMain::MySQLCommandChange() {
    // With copying ticked, the preview uses the destination folder as the data folder.
    const QLineEdit* dataDir = chkMySQLCopyData->isChecked() ? edMySQLDestDir : edMySQLDataDir;
    // Folder names are taken from the shown text as UTF-8, not from the stored bytes.
    const std::string data = dataDir->text().toStdString();
    // The server's socket is in its data folder.
    std::string folder = data;
    // One trailing separator is dropped, so "D:/data/" and "D:/data" both give "D:/data/" followed
    // by the socket name.
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    const zuvo::TMySQLCommandLine line = zuvo::MySQLServerArguments(
        edMySQLBaseDir->text().toStdString(), data, edMySQLPort->text().toStdString(),
        folder + "/" + std::string(zuvo::MySQLSocketName), edMySQLCustomParams->text().toStdString());
    // The daemon path is put directly in front of the argument text.
    memMySQLCommand->setPlainText(edMySQLDaemonPath->text() + QString::fromStdString(line.Text));
}

// Replaces the project ID with a newly generated one.
void TfrmMain::btnGenIDClick() { SetEditBytes(edProjectID, THTTPIni::GenerateID()); }

// ---------------------------------------------------------------------------
// "..." buttons

void TfrmMain::EditListField(QLineEdit* field) {
    // The field is rewritten only when the dialog returns a different text, so an unchanged field
    // keeps its original bytes.
    const std::string before = EditBytes(field);
    const std::string after = dialogs_->ListDialog(this, before);
    if (after != before) SetEditBytes(field, after);
}

void TfrmMain::btnActiveXClick() { EditListField(edActiveX); }
void TfrmMain::btnDefaultDocumentsClick() { EditListField(edDefaultDocuments); }
void TfrmMain::btnWebServerCGIDocumentsClick() { EditListField(edtWebServerCGIDocuments); }
void TfrmMain::btndotNetDefaultDocumentsClick() { EditListField(eddotNetDefaultDocuments); }
void TfrmMain::btnCGIExClick() { EditListField(edCGIExtensions); }
void TfrmMain::btnISAPIExtensionsClick() { EditListField(edISAPIExtensions); }

// ---------------------------------------------------------------------------
// Virtual-path grid

void TfrmMain::vleVirtualPathsValidate(int row, int column) {
    // Only names are checked; values are free text.
    if (column != 0) return;
    QTableWidgetItem* cell = vleVirtualPaths->item(row, 0);
    if (!cell) return;
    // ShownRole holds the last accepted name, so an edit that changes nothing returns at once.
    const QString previous = cell->data(ShownRole).toString();
    QString name = cell->text();
    if (name == previous) return;
    // Puts the last accepted name back without validating it again, then shows why.
    auto revert = [&](const std::string& message) {
        programmatic_ = true;
        cell->setText(previous);
        programmatic_ = false;
        dialogs_->Message(message, plat::MessageKind::Error);
    };
    // An "=" in a name would split the saved name=value entry at the wrong place when it is read
    // back.
    if (name.contains(QLatin1Char('='))) return revert("A name cannot contain \"=\"");
    // Names are wrapped in slashes: "docs" becomes "/docs/".
    if (!name.startsWith(QLatin1Char('/'))) name.prepend(QLatin1Char('/'));
    if (!name.endsWith(QLatin1Char('/'))) name.append(QLatin1Char('/'));
    // Duplicates are compared after wrapping and with case counted, so "docs" clashes with an
    // existing "/docs/".
    for (int r = 0; r < vleVirtualPaths->rowCount(); ++r)
        if (r != row && CellText(vleVirtualPaths, r, 0) == name)
            return revert(plat::Format("Duplicate name: %s", {FromQ(name)}));
    programmatic_ = true;
    cell->setText(name);
    // The bytes and shown-text roles are refreshed with the accepted name, so the next check
    // compares against it.
    cell->setData(BytesRole, Bytes(EncodeLike(name, cell->data(BytesRole).toByteArray().toStdString())));
    cell->setData(ShownRole, name);
    programmatic_ = false;
}

void TfrmMain::btnVirtualPathsAddClick() {
    const int current = vleVirtualPaths->currentRow();
    // A current row with both cells empty blocks a further blank row.
    if (current >= 0 && CellText(vleVirtualPaths, current, 0).isEmpty() &&
        CellText(vleVirtualPaths, current, 1).isEmpty())
        return;
    programmatic_ = true;
    const int row = vleVirtualPaths->rowCount();
    vleVirtualPaths->insertRow(row);
    vleVirtualPaths->setItem(row, 0, MakeCell(""));
    vleVirtualPaths->setItem(row, 1, MakeCell(""));
    // The new row's name cell becomes current, ready for typing.
    vleVirtualPaths->setCurrentCell(row, 0);
    programmatic_ = false;
}

void TfrmMain::btnVirtualPathsDelClick() {
    // An empty grid does nothing; with no current row, the first row is removed.
    if (vleVirtualPaths->rowCount() == 0) return;
    const int current = vleVirtualPaths->currentRow();
    vleVirtualPaths->removeRow(current >= 0 ? current : 0);
}

}  // namespace editor
