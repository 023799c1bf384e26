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
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "editor/uAbout.h"
#include "editor/uButtonPages.h"
#include "editor/uHelp.h"
#include "encoder/uListDialog.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"

namespace editor {

namespace {

QString ToQ(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }
std::string FromQ(const QString& s) { return s.toLocal8Bit().toStdString(); }
QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Text controls keep the bytes they were given beside the text they show, so
// that a value the user does not touch is saved byte for byte whatever its
// encoding; an edited text is saved in the system's encoding.
constexpr const char* BytesProperty = "zuvoBytes";
constexpr const char* ShownProperty = "zuvoShown";
constexpr int BytesRole = Qt::UserRole;
constexpr int ShownRole = Qt::UserRole + 1;

std::string Kept(const QVariant& bytes, const QVariant& shown, const QString& now) {
    if (shown.isValid() && shown.toString() == now) return bytes.toByteArray().toStdString();
    return FromQ(now);
}

void SetEditBytes(QLineEdit* edit, const std::string& bytes) {
    const QString shown = ToQ(bytes);
    edit->setProperty(BytesProperty, Bytes(bytes));
    edit->setProperty(ShownProperty, shown);
    edit->setText(shown);
}

std::string EditBytes(const QLineEdit* edit) {
    return Kept(edit->property(BytesProperty), edit->property(ShownProperty), edit->text());
}

// Lines of a text broken at CR, LF or CR LF; a break at the very end opens no
// further line, and the empty text has none (a memo's line list).

std::string JoinLines(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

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

QTableWidgetItem* MakeCell(const std::string& bytes) {
    const QString shown = ToQ(bytes);
    auto* cell = new QTableWidgetItem(shown);
    cell->setData(BytesRole, Bytes(bytes));
    cell->setData(ShownRole, shown);
    return cell;
}

std::string CellBytes(const QTableWidgetItem* cell) {
    return cell ? Kept(cell->data(BytesRole), cell->data(ShownRole), cell->text()) : std::string();
}

QString CellText(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* cell = grid->item(row, column);
    return cell ? cell->text() : QString();
}

template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QAction* MakeAction(QObject* owner, const char* name, const QString& text) {
    return Named(new QAction(text, owner), name);
}

// A push button that mirrors an action: clicking triggers it, and it is enabled
// only while the action is.
QPushButton* ActionButton(QAction* action, QWidget* parent) {
    auto* button = new QPushButton(action->text(), parent);
    button->setObjectName(QStringLiteral("btn") + action->objectName().mid(3));
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    return button;
}

QToolButton* ArrowButton(QAction* action, QStyle::StandardPixmap picture, QWidget* parent) {
    action->setIcon(parent->style()->standardIcon(picture));
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("btn") + action->objectName().mid(3));
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return button;
}

// Rows of label, control and an optional button in a grid, kept tight so that
// every page fits the window. A row may hold more than one control: the
// `...Beside` calls add a label and a control, or a tick box, to the right of
// the last row's control.
class Form {
public:
    Form(QWidget* box, std::vector<std::pair<QWidget*, QLabel*>>& labels)
        : box_(box), grid_(new QGridLayout(box)), labels_(labels) {
        grid_->setColumnStretch(1, 1);
        grid_->setVerticalSpacing(3);
        grid_->setContentsMargins(8, 4, 8, 6);
    }

    QLineEdit* Text(const char* name, const QString& caption) {
        auto* edit = Named(new QLineEdit(box_), name);
        Row(edit, caption, true);
        return edit;
    }
    QLineEdit* TextBeside(const char* name, const QString& caption) {
        auto* edit = Named(new QLineEdit(box_), name);
        Beside(edit, caption, true);
        return edit;
    }
    TNumberEdit* Number(const char* name, const QString& caption, int scale = 1) {
        auto* edit = NewNumber(name, scale);
        Row(edit, caption, false);
        return edit;
    }
    TNumberEdit* NumberBeside(const char* name, const QString& caption, int scale = 1) {
        auto* edit = NewNumber(name, scale);
        Beside(edit, caption, false);
        return edit;
    }
    QCheckBox* Tick(const char* name, const QString& caption) {
        auto* box = Named(new QCheckBox(caption, box_), name);
        NewLine(0, 3);
        Put(box, false);
        return box;
    }
    // Another tick box on the last row.
    QCheckBox* TickBeside(const char* name, const QString& caption) {
        auto* box = Named(new QCheckBox(caption, box_), name);
        DropStretch();
        line_->addSpacing(12);
        Put(box, false);
        return box;
    }
    QComboBox* Index(const char* name, const QString& caption, const QStringList& entries, QLabel** label = nullptr,
                     const char* labelName = nullptr) {
        auto* combo = Named(new QComboBox(box_), name);
        combo->addItems(entries);
        QLabel* l = Row(combo, caption, false);
        if (labelName) l->setObjectName(QString::fromLatin1(labelName));
        if (label) *label = l;
        return combo;
    }
    // A read-only edit with a "..." button to its right.
    QLineEdit* List(const char* name, const char* buttonName, const QString& caption, QToolButton** button) {
        auto* edit = Text(name, caption);
        edit->setReadOnly(true);
        *button = Named(new QToolButton(box_), buttonName);
        (*button)->setText(QStringLiteral("..."));
        Extra(*button);
        return edit;
    }
    // A widget to the right of the last row's control.
    void Extra(QWidget* widget) { grid_->addWidget(widget, row_ - 1, 2); }
    void Span(QWidget* widget) { grid_->addWidget(widget, row_++, 0, 1, 3); }
    void Stretch() { grid_->setRowStretch(row_, 1); }

private:
    TNumberEdit* NewNumber(const char* name, int scale) {
        auto* edit = Named(new TNumberEdit(scale, box_), name);
        edit->setMinimumWidth(80);
        return edit;
    }
    void NewLine(int column, int span) {
        line_ = new QHBoxLayout;
        line_->setSpacing(6);
        grid_->addLayout(line_, row_++, column, 1, span);
        lineExpands_ = false;
        stretch_ = nullptr;
    }
    // Adds a control to the current row; controls that do not widen keep to
    // the left of the row.
    void Put(QWidget* control, bool expanding) {
        DropStretch();
        line_->addWidget(control, expanding ? 1 : 0);
        lineExpands_ = lineExpands_ || expanding;
        if (!lineExpands_) {
            line_->addStretch(1);
            stretch_ = line_->itemAt(line_->count() - 1);
        }
    }
    // Takes away the stretch at the end of the row, so that more can follow.
    void DropStretch() {
        if (!stretch_) return;
        line_->removeItem(stretch_);
        delete stretch_;
        stretch_ = nullptr;
    }
    QLabel* Row(QWidget* control, const QString& caption, bool expanding) {
        auto* label = new QLabel(caption, box_);
        label->setBuddy(control);
        grid_->addWidget(label, row_, 0);
        NewLine(1, 1);
        Put(control, expanding);
        labels_.emplace_back(control, label);
        return label;
    }
    void Beside(QWidget* control, const QString& caption, bool expanding) {
        auto* label = new QLabel(caption, box_);
        label->setBuddy(control);
        DropStretch();
        line_->addSpacing(12);
        line_->addWidget(label);
        Put(control, expanding);
        labels_.emplace_back(control, label);
    }

    QWidget* box_;
    QGridLayout* grid_;
    std::vector<std::pair<QWidget*, QLabel*>>& labels_;
    QHBoxLayout* line_ = nullptr;
    QLayoutItem* stretch_ = nullptr;
    bool lineExpands_ = false;
    int row_ = 0;
};

// A page of group boxes stacked from the top.
QVBoxLayout* PageLayout(QWidget* page) {
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(6, 6, 6, 6);
    v->setSpacing(4);
    return v;
}

const QStringList LogLevels{QStringLiteral("None"), QStringLiteral("Short"),
                            QStringLiteral("Full (for debug purpose only)")};
const QString CopyDataCaption =
    QStringLiteral("Copy data to hard disk (from data directory to destination directory)");

}  // namespace

// ---------------------------------------------------------------------------
// Dialogs

std::optional<std::string> TEditorDialogs::OpenFileName(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Select a http.ini file"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("INI Files (*.ini)"), QStringLiteral("All Files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("ini"));
    dialog.selectFile(QStringLiteral("http.ini"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return QFile::encodeName(dialog.selectedFiles().first()).toStdString();
}

std::optional<std::string> TEditorDialogs::SaveFileName(QWidget* parent, bool /*saveAs*/) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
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

void TEditorDialogs::Message(const std::string& text, plat::MessageKind kind) {
    plat::ShowMessageBox(text, std::string(SEditorTitle), kind);
}

// ---------------------------------------------------------------------------
// Number fields

TNumberEdit::TNumberEdit(int scale, QWidget* parent) : QSpinBox(parent), scale_(scale > 0 ? scale : 1) {
    setRange(0, 32700);
    setSingleStep(1);
    setGroupSeparatorShown(false);
    QObject::connect(this, &QSpinBox::valueChanged, this, [this] {
        if (!setting_) edited_ = true;
    });
}

void TNumberEdit::SetStored(int value) {
    setting_ = true;
    stored_ = value;
    edited_ = false;
    setValue(std::clamp(value / scale_, minimum(), maximum()));
    setting_ = false;
}

int TNumberEdit::Stored() const { return edited_ ? value() * scale_ : stored_; }

// ---------------------------------------------------------------------------
// The dialog

TfrmMain::TfrmMain(std::shared_ptr<TEditorDialogs> dialogs, QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs ? std::move(dialogs) : std::make_shared<TEditorDialogs>()) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(ToQ(SEditorTitle));
    resize(567, 642);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    try {
        helpFile_ = plat::Folders()->ProgramDir() + "/help/Paramirax.html";
    } catch (const std::exception&) {
        helpFile_ = "help/Paramirax.html";
    }

    ini_ = std::make_unique<THTTPIni>();
    BuildMenu();
    BuildPages();
    BindTransfers();
    ConnectRules();

    pcMain->SetCurrentIndex(0);
    pcDatabase->setCurrentIndex(0);
    IniToControls();
}

TfrmMain::~TfrmMain() = default;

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

    connect(actFileNew, &QAction::triggered, this, [this] { actFileNewExecute(); });
    connect(actFileOpen, &QAction::triggered, this, [this] { actFileOpenExecute(); });
    connect(actFileSave, &QAction::triggered, this, [this] { actFileSaveExecute(); });
    connect(actFileSaveAs, &QAction::triggered, this, [this] { actFileSaveAsExecute(); });
    connect(actFileExit, &QAction::triggered, this, [this] { actFileExitExecute(); });
    connect(actHelpContents, &QAction::triggered, this, [this] { actHelpContentsExecute(); });
    connect(mnuAbout, &QAction::triggered, this, [this] { mnuAboutClick(); });
}

void TfrmMain::BuildPages() {
    pcMain = Named(new TButtonPages(this), "pcMain");
    setCentralWidget(pcMain);
    auto group = [](const char* title) { return new QGroupBox(QString::fromLatin1(title)); };

    // Main
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grpMain = group(" Main ");
        Form f(grpMain, labels_);
        edProjectID = f.Text("edProjectID", QStringLiteral("Project ID:"));
        edProjectID->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QPalette grey = edProjectID->palette();
        grey.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
        edProjectID->setPalette(grey);
        btnGenID = Named(new QPushButton(QStringLiteral("Generate new ID"), grpMain), "btnGenID");
        f.Extra(btnGenID);
        edActiveX = f.List("edActiveX", "btnActiveX", QStringLiteral("ActiveX"), &btnActiveX);
        chkMainAllowMultipleInstance = f.Tick("chkMainAllowMultipleInstance", QStringLiteral("Allow multiple instance"));
        chkMainShutDownOnEject = f.TickBeside("chkMainShutDownOnEject", QStringLiteral("Shutdown on CD/DVD Eject"));
        chkMainLockCD = f.TickBeside("chkMainLockCD", QStringLiteral("Lock CD/DVD"));
        v->addWidget(grpMain);

        auto* grpSplash = group(" Splash Screen ");
        Form s(grpSplash, labels_);
        chkSplashScreenShow = s.Tick("chkSplashScreenShow", QStringLiteral("Show"));
        edSplashScreen = s.Text("edSplashScreen", QStringLiteral("Splash Screen:"));
        edTime = s.NumberBeside("edTime", QStringLiteral("Time:"));
        v->addWidget(grpSplash);

        auto* grpBrowser = group(" Web Browser ");
        Form b(grpBrowser, labels_);
        chkBrowserOpen = b.Tick("chkBrowserOpen", QStringLiteral("Open Browser Url"));
        edBrowserUrl = b.Text("edBrowserUrl", QStringLiteral("Browser Url:"));
        edBrowserPath = b.Text("edBrowserPath", QStringLiteral("Browser Path:"));
        v->addWidget(grpBrowser);

        auto* grpPresentation = group(" Presentation ");
        Form p(grpPresentation, labels_);
        chkShowIcon = p.Tick("chkShowIcon", QStringLiteral("Show Icon"));
        edTrayIcon = p.Text("edTrayIcon", QStringLiteral("Tray Icon:"));
        edAboutBox = p.Text("edAboutBox", QStringLiteral("AboutBox:"));
        chkShowHint = p.Tick("chkShowHint", QStringLiteral("Show Hint"));
        edHint = p.Text("edHint", QStringLiteral("Hint:"));
        v->addWidget(grpPresentation);

        auto* grpShutdown = group(" Shutdown  ");
        Form d(grpShutdown, labels_);
        chkShutdownOnTimeout = d.Tick("chkShutdownOnTimeout", QStringLiteral("Shutdown on timeout"));
        edShutdownTimeout = d.NumberBeside("edShutdownTimeout", QStringLiteral("Timneout (in sec):"), 1000);
        v->addWidget(grpShutdown);
        v->addStretch(1);
        pcMain->AddPage(page, QStringLiteral("Main"));
    }

    // Web Server
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        chkStartWebServer = f.Tick("chkStartWebServer", QStringLiteral("Start primary web server"));
        edDefaultDocuments =
            f.List("edDefaultDocuments", "btnDefaultDocuments", QStringLiteral("Default Documents:"), &btnDefaultDocuments);
        edtWebServerPort = f.Number("edtWebServerPort", QStringLiteral("Port:"));
        edtWebServerIP = f.TextBeside("edtWebServerIP", QStringLiteral("IP:"));
        edtWebServerTimeout = f.Number("edtWebServerTimeout", QStringLiteral("Timeout:"));
        chkWebServerDisconnect = f.Tick("chkWebServerDisconnect", QStringLiteral("Disconnect after request"));
        chkWebServerSSI = f.Tick("chkWebServerSSI", QStringLiteral("Enable SSI"));
        edtWebServerCGIDocuments = f.List("edtWebServerCGIDocuments", "btnWebServerCGIDocuments",
                                          QStringLiteral("CGI Documents:"), &btnWebServerCGIDocuments);
        edLogPath = f.Text("edLogPath", QStringLiteral("Log Path:"));
        cmbLogLevel = f.Index("cmbLogLevel", QStringLiteral("Log Level:"), LogLevels, &lbLogLevel, "lbLogLevel");
        v->addWidget(grp);
        v->addStretch(1);
        pcMain->AddPage(page, QStringLiteral("Web Server"));
    }

    // ASP Classic
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        chkStartASPClassic = f.Tick("chkStartASPClassic", QStringLiteral("Start ASP Classic Web Server"));
        edASPClassicDefaultDocument = f.Text("edASPClassicDefaultDocument", QStringLiteral("Default Document:"));
        edASPClassicPort = f.Number("edASPClassicPort", QStringLiteral("Port:"));
        edASPClassicLogPath = f.Text("edASPClassicLogPath", QStringLiteral("Log Path:"));
        cmbASPClassicLogLevel = f.Index("cmbASPClassicLogLevel", QStringLiteral("Log Level:"), LogLevels,
                                        &lbASPClassicLogLevel, "lbASPClassicLogLevel");
        v->addWidget(grp);
        v->addWidget(new QLabel(QStringLiteral("Virtual Paths")));
        vleVirtualPaths = Named(new QTableWidget(0, 2), "vleVirtualPaths");
        vleVirtualPaths->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Virtual Path")});
        vleVirtualPaths->setColumnWidth(0, 71);
        vleVirtualPaths->setColumnWidth(1, 468);
        vleVirtualPaths->horizontalHeader()->setStretchLastSection(true);
        vleVirtualPaths->verticalHeader()->setVisible(false);
        vleVirtualPaths->setSelectionMode(QAbstractItemView::SingleSelection);
        v->addWidget(vleVirtualPaths, 1);
        auto* buttons = new QHBoxLayout;
        btnVirtualPathsAdd = Named(new QPushButton(QStringLiteral("+")), "btnVirtualPathsAdd");
        btnVirtualPathsDel = Named(new QPushButton(QStringLiteral("-")), "btnVirtualPathsDel");
        buttons->addWidget(btnVirtualPathsAdd);
        buttons->addWidget(btnVirtualPathsDel);
        buttons->addStretch(1);
        v->addLayout(buttons);
        pcMain->AddPage(page, QStringLiteral("ASP Classic"));
    }

    // ASP.Net Server
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        edStartdotNetWebServer = f.Tick("edStartdotNetWebServer", QStringLiteral("Start dotNet WebServer"));
        eddotNetDefaultDocuments = f.List("eddotNetDefaultDocuments", "btndotNetDefaultDocuments",
                                          QStringLiteral("Default Documents:"), &btndotNetDefaultDocuments);
        eddotNetPort = f.Number("eddotNetPort", QStringLiteral("Port:"));
        eddotNetInstallURL = f.Text("eddotNetInstallURL", QStringLiteral("dotNet install page URL"));
        v->addWidget(grp);
        v->addStretch(1);
        pcMain->AddPage(page, QStringLiteral("ASP.Net Server"));
    }

    // SMTP Server
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grp = group(" SMTP Server ");
        Form f(grp, labels_);
        chkSMTPStart = f.Tick("chkSMTPStart", QStringLiteral("Start SMTP Server"));
        edSMTPDefaultSender = f.Text("edSMTPDefaultSender", QStringLiteral("Default Sender:"));
        edSMTPIP = f.Text("edSMTPIP", QStringLiteral("IP:"));
        edSMTPPort = f.Number("edSMTPPort", QStringLiteral("Port:"));
        edSMTPTimeout = f.Number("edSMTPTimeout", QStringLiteral("Timeout (in sec):"), 1000);
        cmbSMTPServerType = f.Index("cmbSMTPServerType", QStringLiteral("Server Type:"),
                                    {QStringLiteral("Via SMTP"), QStringLiteral("Relay")});
        cmbSMTPSendType =
            f.Index("cmbSMTPSendType", QStringLiteral("Send Type:"),
                    {QStringLiteral("Transparent"), QStringLiteral("On Timeout"), QStringLiteral("On Count Reached")});
        edSMTPStorageDir = f.Text("edSMTPStorageDir", QStringLiteral("Storage Directory:"));
        chkSMTPSendOnShutdown = f.Tick("chkSMTPSendOnShutdown", QStringLiteral("Send on shutdown"));
        v->addWidget(grp);

        grpSMTPServerType = Named(group(" Server Type "), "grpSMTPServerType");
        auto* st = new QVBoxLayout(grpSMTPServerType);
        pcSMTPServerType = Named(new TButtonPages(grpSMTPServerType), "pcSMTPServerType");
        st->addWidget(pcSMTPServerType);
        {
            auto* via = new QWidget;
            Form g(via, labels_);
            edSMTPViaSMTPHost = g.Text("edSMTPViaSMTPHost", QStringLiteral("Host:"));
            edSMTPViaSMTPPort = g.Number("edSMTPViaSMTPPort", QStringLiteral("Port:"));
            pcSMTPServerType->AddPage(via, QStringLiteral(" Via SMTP "));
            auto* relay = new QWidget;
            Form r(relay, labels_);
            edSMTPRelayHost = r.Text("edSMTPRelayHost", QStringLiteral("Host:"));
            edSMTPRelayPort = r.Number("edSMTPRelayPort", QStringLiteral("Port:"));
            edSMTPRelayTimeout = r.Number("edSMTPRelayTimeout", QStringLiteral("Timeout (in sec):"), 1000);
            pcSMTPServerType->AddPage(relay, QStringLiteral(" Relay "));
        }
        v->addWidget(grpSMTPServerType);

        grpSMTPSendType = Named(group(" Send Type "), "grpSMTPSendType");
        auto* sd = new QVBoxLayout(grpSMTPSendType);
        pcSMTPSendType = Named(new TButtonPages(grpSMTPSendType), "pcSMTPSendType");
        sd->addWidget(pcSMTPSendType);
        {
            auto* onTimeout = new QWidget;
            Form g(onTimeout, labels_);
            edSMTPOnTimeoutTimeout = g.Number("edSMTPOnTimeoutTimeout", QStringLiteral("Timeout (in sec):"), 1000);
            pcSMTPSendType->AddPage(onTimeout, QStringLiteral(" On Timeout "));
            auto* onCount = new QWidget;
            Form c(onCount, labels_);
            edSMTPOnCountCount = c.Number("edSMTPOnCountCount", QStringLiteral("Count:"));
            pcSMTPSendType->AddPage(onCount, QStringLiteral(" On Count Reached "));
        }
        v->addWidget(grpSMTPSendType);
        v->addStretch(1);
        pcMain->AddPage(page, QStringLiteral("SMTP Server"));
    }

    // Databases
    {
        pcDatabase = Named(new QTabWidget, "pcDatabase");
        {
            auto* page = new QWidget;
            auto* v = PageLayout(page);
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkMySQLStart = f.Tick("chkMySQLStart", QStringLiteral("Start MySQL"));
            chkMySQLCopyData = f.Tick("chkMySQLCopyData", CopyDataCaption);
            edMySQLDaemonPath = f.Text("edMySQLDaemonPath", QStringLiteral("Daemon Path:"));
            edMySQLBinDir = f.Text("edMySQLBinDir", QStringLiteral("Binary Directory:"));
            edMySQLBaseDir = f.Text("edMySQLBaseDir", QStringLiteral("Base Directory:"));
            edMySQLDataDir = f.Text("edMySQLDataDir", QStringLiteral("Data Directory:"));
            edMySQLDestDir = f.Text("edMySQLDestDir", QStringLiteral("Destination Directory:"));
            edMySQLCustomParams = f.Text("edMySQLCustomParams", QStringLiteral("Custom Params:"));
            edMySQLUsername = f.Text("edMySQLUsername", QStringLiteral("Username:"));
            edMySQLPassword = f.Text("edMySQLPassword", QStringLiteral("Password:"));
            edMySQLPassword->setEchoMode(QLineEdit::Password);
            edMySQLPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
            edMySQLPort = f.Number("edMySQLPort", QStringLiteral("Port:"));
            chkMySQLOverwrite = f.Tick("chkMySQLOverwrite", QStringLiteral("Overwrite data"));
            chkMySQLShutDown = f.Tick("chkMySQLShutDown", QStringLiteral("Shutdown on exit"));
            f.Span(new QLabel(QStringLiteral("MySQL Command line")));
            memMySQLCommand = Named(new QPlainTextEdit, "memMySQLCommand");
            memMySQLCommand->setReadOnly(true);
            QPalette grey = memMySQLCommand->palette();
            grey.setColor(QPalette::Text, Qt::gray);
            memMySQLCommand->setPalette(grey);
            memMySQLCommand->setMaximumHeight(80);
            f.Span(memMySQLCommand);
            v->addWidget(grp);
            v->addStretch(1);
            pcDatabase->addTab(page, QStringLiteral("MySQL"));
        }
        {
            auto* page = new QWidget;
            auto* v = PageLayout(page);
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkFireBirdStart = f.Tick("chkFireBirdStart", QStringLiteral("Start Firebird"));
            chkFireBirdEmbedded = f.Tick("chkFireBirdEmbedded", QStringLiteral("Use Firebird Embedded "));
            edFirebirdDaemonPath = f.Text("edFirebirdDaemonPath", QStringLiteral("Daemon Path:"));
            edFirebirdBaseDir = f.Text("edFirebirdBaseDir", QStringLiteral("Base Directory:"));
            edFirebirdDataDir = f.Text("edFirebirdDataDir", QStringLiteral("Data Directory:"));
            edFirebirdDestDir = f.Text("edFirebirdDestDir", QStringLiteral("Destination Directory:"));
            chkFirebirdOverwrite = f.Tick("chkFirebirdOverwrite", QStringLiteral("Overwrite data"));
            chkFirebirdShutDown = f.Tick("chkFirebirdShutDown", QStringLiteral("Shutdown on exit"));
            v->addWidget(grp);
            v->addStretch(1);
            pcDatabase->addTab(page, QStringLiteral("Firebird"));
        }
        {
            auto* page = new QWidget;
            auto* v = PageLayout(page);
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkSQLiteCopyData = f.Tick("chkSQLiteCopyData", CopyDataCaption);
            edSQLiteDataDir = f.Text("edSQLiteDataDir", QStringLiteral("Data Directory:"));
            edSQLiteDestinationDir = f.Text("edSQLiteDestinationDir", QStringLiteral("Destination Directory:"));
            chkSQLiteOverwrite = f.Tick("chkSQLiteOverwrite", QStringLiteral("Overwrite data"));
            v->addWidget(grp);
            v->addStretch(1);
            pcDatabase->addTab(page, QStringLiteral("SQLite"));
        }
        {
            auto* page = new QWidget;
            auto* v = PageLayout(page);
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkMsAccessCopyData = f.Tick("chkMsAccessCopyData", CopyDataCaption);
            edMsAccessDataDir = f.Text("edMsAccessDataDir", QStringLiteral("Data Directory:"));
            edMsAccessDestinationDir = f.Text("edMsAccessDestinationDir", QStringLiteral("Destination Directory:"));
            chkMsAccessOverwrite = f.Tick("chkMsAccessOverwrite", QStringLiteral("Overwrite data"));
            v->addWidget(grp);
            v->addStretch(1);
            pcDatabase->addTab(page, QStringLiteral("Ms Access"));
        }
        {
            auto* page = new QWidget;
            auto* v = PageLayout(page);
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkPostgreSQLStart = f.Tick("chkPostgreSQLStart", QStringLiteral("Start PostgreSQL"));
            edPostgreSQLDaemonPath = f.Text("edPostgreSQLDaemonPath", QStringLiteral("Daemon Path:"));
            edPostgreSQLDataDir = f.Text("edPostgreSQLDataDir", QStringLiteral("Data Directory:"));
            edPostgreSQLDestDir = f.Text("edPostgreSQLDestDir", QStringLiteral("Destination Directory:"));
            edPostgreSQLCustomParams = f.Text("edPostgreSQLCustomParams", QStringLiteral("Custom Params:"));
            edPostgreSQLPort = f.Number("edPostgreSQLPort", QStringLiteral("Port:"));
            chkPostgreSQLOverwrite = f.Tick("chkPostgreSQLOverwrite", QStringLiteral("Overwrite data"));
            chkPostgreSQLShutDown = f.Tick("chkPostgreSQLShutDown", QStringLiteral("Shutdown on exit"));
            v->addWidget(grp);
            v->addStretch(1);
            pcDatabase->addTab(page, QStringLiteral("PostgreSQL"));
        }
        pcMain->AddPage(pcDatabase, QStringLiteral("Databases"));
    }

    // An item page: list box with Up and Down at the left, the detail fields at
    // the right, Add, Delete and Modify at the bottom.
    auto itemPage = [this](QListWidget*& list, const char* listName, QWidget* details, QAction* add, QAction* del,
                           QAction* modify, QAction* up, QAction* down) {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        list = Named(new QListWidget(page), listName);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        grid->addWidget(list, 0, 0);
        auto* arrows = new QVBoxLayout;
        arrows->addWidget(ArrowButton(up, QStyle::SP_ArrowUp, page));
        arrows->addWidget(ArrowButton(down, QStyle::SP_ArrowDown, page));
        arrows->addStretch(1);
        grid->addLayout(arrows, 0, 1);
        grid->addWidget(details, 0, 2);
        grid->setColumnStretch(0, 2);
        grid->setColumnStretch(2, 3);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(ActionButton(add, page));
        buttons->addWidget(ActionButton(del, page));
        buttons->addWidget(ActionButton(modify, page));
        buttons->addStretch(1);
        grid->addLayout(buttons, 1, 0, 1, 3);
        return page;
    };
    auto actions = [this](const char* prefix, QAction*& add, QAction*& del, QAction*& modify, QAction*& up,
                          QAction*& down) {
        const std::string p = std::string("act") + prefix;
        add = MakeAction(this, (p + "Add").c_str(), QStringLiteral("&Add"));
        del = MakeAction(this, (p + "Delete").c_str(), QStringLiteral("&Delete"));
        modify = MakeAction(this, (p + "Modify").c_str(), QStringLiteral("&Modify"));
        up = MakeAction(this, (p + "Up").c_str(), QStringLiteral("Up"));
        down = MakeAction(this, (p + "Down").c_str(), QStringLiteral("Down"));
    };

    // CGI
    {
        actions("CGI", actCGIAdd, actCGIDelete, actCGIModify, actCGIUp, actCGIDown);
        auto* details = new QWidget;
        Form f(details, labels_);
        edCGIPath = f.Text("edCGIPath", QStringLiteral("Path:"));
        edCGIExtensions = f.List("edCGIExtensions", "btnCGIEx", QStringLiteral("Extensions:"), &btnCGIEx);
        edCGIParams = f.Text("edCGIParams", QStringLiteral("Params:"));
        f.Stretch();
        pcMain->AddPage(itemPage(lstCGI, "lstCGI", details, actCGIAdd, actCGIDelete, actCGIModify, actCGIUp, actCGIDown),
                        QStringLiteral("CGI"));
    }
    // ISAPI
    {
        actions("ISAPI", actISAPIAdd, actISAPIDelete, actISAPIModify, actISAPIUp, actISAPIDown);
        auto* details = new QWidget;
        Form f(details, labels_);
        edISAPIPath = f.Text("edISAPIPath", QStringLiteral("Path:"));
        edISAPIExtensions =
            f.List("edISAPIExtensions", "btnISAPIExtensions", QStringLiteral("Extensions:"), &btnISAPIExtensions);
        f.Stretch();
        pcMain->AddPage(
            itemPage(lstISAPI, "lstISAPI", details, actISAPIAdd, actISAPIDelete, actISAPIModify, actISAPIUp, actISAPIDown),
            QStringLiteral("ISAPI"));
    }
    // API
    {
        pcAPI = Named(new QTabWidget, "pcAPI");
        auto* page = new QWidget;
        Form f(page, labels_);
        edAPIShutdownFile = f.Text("edAPIShutdownFile", QStringLiteral("Shutdown File:"));
        f.Stretch();
        pcAPI->addTab(page, QStringLiteral("Shutdown"));
        pcMain->AddPage(pcAPI, QStringLiteral("API"));
    }
    // External Software
    {
        actions("ShellExec", actShellExecAdd, actShellExecDelete, actShellExecModify, actShellExecUp, actShellExecDown);
        auto* details = new QWidget;
        Form f(details, labels_);
        edShellExecPath = f.Text("edShellExecPath", QStringLiteral("Path:"));
        edShellExecParams = f.Text("edShellExecParams", QStringLiteral("Params:"));
        edShellExecDefaultDir = f.Text("edShellExecDefaultDir", QStringLiteral("Default Directory:"));
        cmbShellExecShowModal =
            f.Index("cmbShellExecShowModal", QStringLiteral("Show Modal:"),
                    {QStringLiteral("HIDE"), QStringLiteral("SHOW"), QStringLiteral("MAXIMIZE"), QStringLiteral("MINIMIZE")});
        edShellExecWait = f.Number("edShellExecWait", QStringLiteral("Wait:"));
        edShellExecWait->setSingleStep(100);
        edShellExecWait->setGroupSeparatorShown(true);
        chkShellExecExecAndWait = f.Tick("chkShellExecExecAndWait", QStringLiteral("Exec and wait:"));
        f.Stretch();
        pcMain->AddPage(itemPage(lstShellExec, "lstShellExec", details, actShellExecAdd, actShellExecDelete,
                                 actShellExecModify, actShellExecUp, actShellExecDown),
                        QStringLiteral("External Software"));
    }
    // Directories
    {
        actions("Directories", actDirectoriesAdd, actDirectoriesDelete, actDirectoriesModify, actDirectoriesUp,
                actDirectoriesDown);
        auto* details = new QWidget;
        Form f(details, labels_);
        chkDirectoriesShutdown = f.Tick("chkDirectoriesShutdown", QStringLiteral("Clear on Shutdown"));
        chkDirectoriesStart = f.Tick("chkDirectoriesStart", QStringLiteral("Clear on StartUp"));
        edDirectoriesPath = f.Text("edDirectoriesPath", QStringLiteral("Path:"));
        f.Stretch();
        pcMain->AddPage(itemPage(lstDirectories, "lstDirectories", details, actDirectoriesAdd, actDirectoriesDelete,
                                 actDirectoriesModify, actDirectoriesUp, actDirectoriesDown),
                        QStringLiteral("Directories"));
    }
    // Cron
    {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        auto* caption = new QLabel(QStringLiteral("Cron commands. Use the UNIX cron format. See the help for more info."));
        caption->setWordWrap(true);
        grid->addWidget(caption, 0, 0);
        chkEnableCron = Named(new QCheckBox(QStringLiteral("Enable cron execution")), "chkEnableCron");
        grid->addWidget(chkEnableCron, 0, 1, Qt::AlignRight);
        memCronCommands = Named(new QPlainTextEdit, "memCronCommands");
        QFont courier(QStringLiteral("Courier New"));
        courier.setStyleHint(QFont::Monospace);
        courier.setFixedPitch(true);
        memCronCommands->setFont(courier);
        memCronCommands->setLineWrapMode(QPlainTextEdit::NoWrap);
        grid->addWidget(memCronCommands, 1, 0, 1, 2);
        grid->setRowStretch(1, 1);
        pcMain->AddPage(page, QStringLiteral("Cron"));
    }
    // Warnings
    {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        auto tick = [page](const char* name, const char* caption) {
            return Named(new QCheckBox(QString::fromLatin1(caption), page), name);
        };
        chkWarningsMain = tick("chkWarningsMain", "Main");
        grid->addWidget(chkWarningsMain, 0, 0, 1, 3);
        grid->setColumnMinimumWidth(0, 24);
        const std::pair<QCheckBox**, std::pair<const char*, const char*>> boxes[] = {
            {&chkWarningsWebServer, {"chkWarningsWebServer", "Main Web Server"}},
            {&chkWarningsSQLite, {"chkWarningsSQLite", "SQLite"}},
            {&chkWarningsASPClassic, {"chkWarningsASPClassic", "ASP Classic Server"}},
            {&chkWarningsMsAccess, {"chkWarningsMsAccess", "Ms Access"}},
            {&chkWarningsASPNet, {"chkWarningsASPNet", "ASP.Net Server"}},
            {&chkWarningsPostgreSQL, {"chkWarningsPostgreSQL", "PostgreSQL Server"}},
            {&chkWarningsSMTPServer, {"chkWarningsSMTPServer", "SMTP Server"}},
            {&chkWarningsFirebird, {"chkWarningsFirebird", "Firebird Server"}},
            {&chkWarningsExternalSoftwares, {"chkWarningsExternalSoftwares", "External Softwares"}},
            {&chkWarningsMySQL, {"chkWarningsMySQL", "MySQL Server"}},
            {&chkWarningsDirectories, {"chkWarningsDirectories", "Directories"}},
            {&chkWarningsCrontab, {"chkWarningsCrontab", "Crontab"}},
            {&chkWarningsLockCD, {"chkWarningsLockCD", "Lock CD"}},
            {&chkWarningsActiveX, {"chkWarningsActiveX", "ActiveX"}},
        };
        int i = 0;
        for (const auto& [target, text] : boxes) {
            *target = tick(text.first, text.second);
            grid->addWidget(*target, 1 + i / 2, 1 + i % 2);
            ++i;
        }
        grid->setRowStretch(1 + (i + 1) / 2, 1);
        pcMain->AddPage(page, QStringLiteral("Warnings"));
    }
}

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
    for (QCheckBox* box : {chkSplashScreenShow, chkBrowserOpen, chkShowIcon, chkShowHint, chkShutdownOnTimeout,
                           chkStartWebServer, chkStartASPClassic, edStartdotNetWebServer, chkSMTPStart, chkMySQLStart,
                           chkMySQLCopyData, chkFireBirdStart, chkFireBirdEmbedded, chkSQLiteCopyData,
                           chkMsAccessCopyData, chkPostgreSQLStart, chkEnableCron})
        connect(box, &QCheckBox::toggled, this, [this] { UpdateCheckStatus(); });
    for (QComboBox* combo : {cmbSMTPServerType, cmbSMTPSendType})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { UpdateCheckStatus(); });

    for (QLineEdit* edit :
         {edMySQLDaemonPath, edMySQLBaseDir, edMySQLDataDir, edMySQLBinDir, edMySQLUsername, edMySQLPassword,
          edMySQLDestDir, edMySQLCustomParams, edFirebirdDaemonPath, edFirebirdDataDir, edFirebirdDestDir,
          edFirebirdBaseDir, edSQLiteDataDir, edSQLiteDestinationDir, edMsAccessDataDir, edMsAccessDestinationDir,
          edPostgreSQLDaemonPath, edPostgreSQLDataDir, edPostgreSQLDestDir, edPostgreSQLCustomParams})
        connect(edit, &QLineEdit::textChanged, this, [this] { MySQLCommandChange(); });
    for (TNumberEdit* number : {edMySQLPort, edPostgreSQLPort})
        connect(number, &QSpinBox::textChanged, this, [this] { MySQLCommandChange(); });
    connect(chkMySQLCopyData, &QCheckBox::toggled, this, [this] { MySQLCommandChange(); });

    connect(btnGenID, &QPushButton::clicked, this, [this] { btnGenIDClick(); });
    connect(btnActiveX, &QToolButton::clicked, this, [this] { btnActiveXClick(); });
    connect(btnDefaultDocuments, &QToolButton::clicked, this, [this] { btnDefaultDocumentsClick(); });
    connect(btnWebServerCGIDocuments, &QToolButton::clicked, this, [this] { btnWebServerCGIDocumentsClick(); });
    connect(btndotNetDefaultDocuments, &QToolButton::clicked, this, [this] { btndotNetDefaultDocumentsClick(); });
    connect(btnCGIEx, &QToolButton::clicked, this, [this] { btnCGIExClick(); });
    connect(btnISAPIExtensions, &QToolButton::clicked, this, [this] { btnISAPIExtensionsClick(); });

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
    for (const auto& [action, handler] : handlers)
        connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
}

// ---------------------------------------------------------------------------
// Transfer between the model and the controls

void TfrmMain::IniToControls() {
    THTTPIni& ini = *ini_;
    for (const auto& [edit, field] : texts_) SetEditBytes(edit, ini.*field);
    for (const auto& [box, field] : ticks_) box->setChecked(ini.*field);
    for (const auto& [number, field] : numbers_) number->SetStored(ini.*field);
    auto logLevel = [](QComboBox* combo, int value) { combo->setCurrentIndex(value >= 0 && value <= 2 ? value : 0); };
    logLevel(cmbLogLevel, ini.WebServerLogLevel);
    logLevel(cmbASPClassicLogLevel, ini.ASPClassicLogLevel);
    auto entry = [](QComboBox* combo, int value) {
        combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
    };
    entry(cmbSMTPServerType, ini.SMTPServerType);
    entry(cmbSMTPSendType, ini.SMTPSendType);

    programmatic_ = true;
    vleVirtualPaths->setRowCount(0);
    for (const std::string& entryText : ini.ASPClassicVirtualPaths) {
        const size_t eq = entryText.find('=');
        const int row = vleVirtualPaths->rowCount();
        vleVirtualPaths->insertRow(row);
        vleVirtualPaths->setItem(row, 0, MakeCell(entryText.substr(0, eq)));
        vleVirtualPaths->setItem(row, 1, MakeCell(eq == std::string::npos ? std::string() : entryText.substr(eq + 1)));
    }
    programmatic_ = false;

    SetMemoLines(memCronCommands, ini.CronLines);

    RefreshShellExecList();
    RefreshCGIList();
    RefreshISAPIList();
    RefreshDirectoriesList();
    UpdateCheckStatus();
    MySQLCommandChange();
}

void TfrmMain::ControlsToIni() {
    THTTPIni& ini = *ini_;
    for (const auto& [edit, field] : texts_) ini.*field = EditBytes(edit);
    for (const auto& [box, field] : ticks_) ini.*field = box->isChecked();
    for (const auto& [number, field] : numbers_) ini.*field = number->Stored();
    ini.WebServerLogLevel = cmbLogLevel->currentIndex();
    ini.ASPClassicLogLevel = cmbASPClassicLogLevel->currentIndex();
    // Held as 0 to 255: no selection (-1) arrives as 255.
    ini.SMTPServerType = static_cast<std::uint8_t>(cmbSMTPServerType->currentIndex());
    ini.SMTPSendType = static_cast<std::uint8_t>(cmbSMTPSendType->currentIndex());

    ini.ASPClassicVirtualPaths.clear();
    for (int row = 0; row < vleVirtualPaths->rowCount(); ++row)
        ini.ASPClassicVirtualPaths.push_back(CellBytes(vleVirtualPaths->item(row, 0)) + "=" +
                                             CellBytes(vleVirtualPaths->item(row, 1)));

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
    ini_->SetDefaults();
    IniToControls();
}

void TfrmMain::actFileOpenExecute() {
    if (const auto name = dialogs_->OpenFileName(this)) actFileOpenAccept(*name);
}

void TfrmMain::actFileOpenAccept(const std::string& fileName) {
    Guarded([&] {
        ini_->LoadFromFile(fileName);
        IniToControls();
    });
}

void TfrmMain::actFileSaveExecute() {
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
    if (const auto name = dialogs_->SaveFileName(this, true)) actFileSaveAsAccept(*name);
}

void TfrmMain::actFileSaveAsAccept(const std::string& fileName) {
    Guarded([&] {
        ControlsToIni();
        ini_->SaveToFile(fileName);
    });
}

void TfrmMain::actFileExitExecute() {
    if (help_ && help_->isVisible()) help_->close();
    close();
}

void TfrmMain::actHelpContentsExecute() {
    if (!help_) help_ = new THelpViewer(this);
    if (!help_->ShowContents(helpFile_))
        dialogs_->Message(plat::Format("Cannot find the help file %s", {helpFile_}), plat::MessageKind::Warning);
}

void TfrmMain::mnuAboutClick() { ShowAboutBox(this); }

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

void TfrmMain::UpdateCheckStatus() {
    auto all = [this](std::initializer_list<QWidget*> controls, bool on) {
        for (QWidget* c : controls) Enable(c, on);
    };
    const bool mysql = chkMySQLStart->isChecked();
    all({edMySQLDaemonPath, edMySQLBinDir, edMySQLBaseDir, edMySQLDataDir, edMySQLCustomParams, edMySQLUsername,
         edMySQLPassword, edMySQLPort, chkMySQLShutDown},
        mysql);
    all({edMySQLDestDir, chkMySQLOverwrite}, chkMySQLCopyData->isChecked());
    const bool firebird = chkFireBirdStart->isChecked();
    all({chkFireBirdEmbedded, edFirebirdDataDir, edFirebirdDestDir, chkFirebirdOverwrite}, firebird);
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
    all({memCronCommands}, chkEnableCron->isChecked());
    all({eddotNetDefaultDocuments, btndotNetDefaultDocuments, eddotNetPort, eddotNetInstallURL},
        edStartdotNetWebServer->isChecked());
    all({edASPClassicDefaultDocument, edASPClassicPort, vleVirtualPaths, edASPClassicLogPath, cmbASPClassicLogLevel},
        chkStartASPClassic->isChecked());
    const bool smtp = chkSMTPStart->isChecked();
    all({edSMTPDefaultSender, edSMTPIP, edSMTPPort, edSMTPTimeout, cmbSMTPServerType, cmbSMTPSendType,
         edSMTPStorageDir, chkSMTPSendOnShutdown},
        smtp);

    grpSMTPServerType->setVisible(smtp);
    grpSMTPSendType->setVisible(cmbSMTPSendType->currentIndex() != 0);
}

void TfrmMain::MySQLCommandChange() {
    const QLineEdit* dataDir = chkMySQLCopyData->isChecked() ? edMySQLDestDir : edMySQLDataDir;
    const QString text = edMySQLDaemonPath->text() + QStringLiteral(" --standalone --basedir=\"") +
                         edMySQLBaseDir->text() + QStringLiteral("\" --datadir=\"") + dataDir->text() +
                         QStringLiteral("\" --port=") + edMySQLPort->text() + QLatin1Char(' ') +
                         edMySQLCustomParams->text();
    memMySQLCommand->setPlainText(text);
}

void TfrmMain::btnGenIDClick() { SetEditBytes(edProjectID, THTTPIni::GenerateID()); }

// ---------------------------------------------------------------------------
// Item pages

namespace {
int SelectedRow(const QListWidget* list, int count) {
    const int row = list->currentRow();
    return row >= 0 && row < count && list->currentItem() && list->currentItem()->isSelected() ? row : -1;
}

std::vector<std::string> ExtensionItems(const QLineEdit* field) {
    return encoder::SplitListItems(EditBytes(field), encoder::EditorListVariant);
}
}  // namespace

void TfrmMain::SelectRow(QListWidget* list, int row) {
    programmatic_ = true;
    list->setCurrentRow(row);
    programmatic_ = false;
    ActionListUpdate();
}

void TfrmMain::ActionListUpdate() {
    auto states = [](const QListWidget* list, int count, QAction* del, QAction* modify, QAction* up, QAction* down) {
        const int row = SelectedRow(list, count);
        del->setEnabled(row >= 0);
        modify->setEnabled(row >= 0);
        up->setEnabled(row > 0);
        down->setEnabled(row >= 0 && row < count - 1);
    };
    states(lstCGI, ini_->CGIList.Count(), actCGIDelete, actCGIModify, actCGIUp, actCGIDown);
    states(lstISAPI, ini_->ISAPIList.Count(), actISAPIDelete, actISAPIModify, actISAPIUp, actISAPIDown);
    states(lstShellExec, ini_->ShellExecList.Count(), actShellExecDelete, actShellExecModify, actShellExecUp,
           actShellExecDown);
    for (QAction* a : {actCGIAdd, actISAPIAdd, actShellExecAdd, actDirectoriesAdd, actDirectoriesDelete,
                       actDirectoriesModify, actDirectoriesUp, actDirectoriesDown})
        a->setEnabled(true);
}

// One family of handlers for the four pages: refresh the list box from the
// model, show the clicked item, and the five commands.
namespace {
template <class List>
void FillListBox(QListWidget* box, const List& list) {
    box->clear();
    for (int i = 0; i < list.Count(); ++i) box->addItem(ToQ(list.Items(i).Path));
}

// Moves the selected item by `delta` places; returns the new row or -1.
template <class List>
int MoveItem(List& list, int row, int delta) {
    const int to = row + delta;
    if (row < 0 || to < 0 || to >= list.Count()) return -1;
    list.Move(row, to);
    return to;
}
}  // namespace

// CGI
void TfrmMain::RefreshCGIList() {
    programmatic_ = true;
    FillListBox(lstCGI, ini_->CGIList);
    programmatic_ = false;
    SetEditBytes(edCGIPath, "");
    SetEditBytes(edCGIParams, "");
    SetEditBytes(edCGIExtensions, "");
    ActionListUpdate();
}

void TfrmMain::lstCGIClick() {
    const int row = SelectedRow(lstCGI, ini_->CGIList.Count());
    if (row < 0) return;
    const TCGI& item = ini_->CGIList.Items(row);
    SetEditBytes(edCGIPath, item.Path);
    SetEditBytes(edCGIParams, item.Params);
    SetEditBytes(edCGIExtensions, JoinStrings(item.Extensions));
}

void TfrmMain::actCGIAddExecute() {
    auto item = std::make_unique<TCGI>();
    item->Path = EditBytes(edCGIPath);
    item->Params = EditBytes(edCGIParams);
    item->Extensions = ExtensionItems(edCGIExtensions);
    ini_->CGIList.Add(std::move(item));
    RefreshCGIList();
    SelectRow(lstCGI, ini_->CGIList.Count() - 1);
}

void TfrmMain::actCGIModifyExecute() {
    const int row = SelectedRow(lstCGI, ini_->CGIList.Count());
    if (row < 0) return;
    TCGI& item = ini_->CGIList.Items(row);
    item.Path = EditBytes(edCGIPath);
    item.Params = EditBytes(edCGIParams);
    item.Extensions = ExtensionItems(edCGIExtensions);
    RefreshCGIList();
}

void TfrmMain::actCGIDeleteExecute() {
    const int row = SelectedRow(lstCGI, ini_->CGIList.Count());
    if (row < 0) return;
    ini_->CGIList.Delete(row);
    RefreshCGIList();
}

void TfrmMain::actCGIUpExecute() {
    const int to = MoveItem(ini_->CGIList, SelectedRow(lstCGI, ini_->CGIList.Count()), -1);
    if (to < 0) return;
    RefreshCGIList();
    SelectRow(lstCGI, to);
}

void TfrmMain::actCGIDownExecute() {
    const int to = MoveItem(ini_->CGIList, SelectedRow(lstCGI, ini_->CGIList.Count()), +1);
    if (to < 0) return;
    RefreshCGIList();
    SelectRow(lstCGI, to);
}

// ISAPI
void TfrmMain::RefreshISAPIList() {
    programmatic_ = true;
    FillListBox(lstISAPI, ini_->ISAPIList);
    programmatic_ = false;
    SetEditBytes(edISAPIPath, "");
    SetEditBytes(edISAPIExtensions, "");
    ActionListUpdate();
}

void TfrmMain::lstISAPIClick() {
    const int row = SelectedRow(lstISAPI, ini_->ISAPIList.Count());
    if (row < 0) return;
    const TISAPI& item = ini_->ISAPIList.Items(row);
    SetEditBytes(edISAPIPath, item.Path);
    SetEditBytes(edISAPIExtensions, JoinStrings(item.Extensions));
}

void TfrmMain::actISAPIAddExecute() {
    auto item = std::make_unique<TISAPI>();
    item->Path = EditBytes(edISAPIPath);
    item->Extensions = ExtensionItems(edISAPIExtensions);
    ini_->ISAPIList.Add(std::move(item));
    RefreshISAPIList();
    SelectRow(lstISAPI, ini_->ISAPIList.Count() - 1);
}

void TfrmMain::actISAPIModifyExecute() {
    const int row = SelectedRow(lstISAPI, ini_->ISAPIList.Count());
    if (row < 0) return;
    TISAPI& item = ini_->ISAPIList.Items(row);
    item.Path = EditBytes(edISAPIPath);
    item.Extensions = ExtensionItems(edISAPIExtensions);
    RefreshISAPIList();
}

void TfrmMain::actISAPIDeleteExecute() {
    const int row = SelectedRow(lstISAPI, ini_->ISAPIList.Count());
    if (row < 0) return;
    ini_->ISAPIList.Delete(row);
    RefreshISAPIList();
}

void TfrmMain::actISAPIUpExecute() {
    const int to = MoveItem(ini_->ISAPIList, SelectedRow(lstISAPI, ini_->ISAPIList.Count()), -1);
    if (to < 0) return;
    RefreshISAPIList();
    SelectRow(lstISAPI, to);
}

void TfrmMain::actISAPIDownExecute() {
    const int to = MoveItem(ini_->ISAPIList, SelectedRow(lstISAPI, ini_->ISAPIList.Count()), +1);
    if (to < 0) return;
    RefreshISAPIList();
    SelectRow(lstISAPI, to);
}

// External Software
void TfrmMain::RefreshShellExecList() {
    programmatic_ = true;
    FillListBox(lstShellExec, ini_->ShellExecList);
    programmatic_ = false;
    SetEditBytes(edShellExecPath, "");
    SetEditBytes(edShellExecParams, "");
    SetEditBytes(edShellExecDefaultDir, "");
    cmbShellExecShowModal->setCurrentIndex(-1);
    edShellExecWait->SetStored(0);
    ActionListUpdate();
}

void TfrmMain::lstShellExecClick() {
    const int row = SelectedRow(lstShellExec, ini_->ShellExecList.Count());
    if (row < 0) return;
    const TShellExec& item = ini_->ShellExecList.Items(row);
    SetEditBytes(edShellExecPath, item.Path);
    SetEditBytes(edShellExecParams, item.Params);
    SetEditBytes(edShellExecDefaultDir, item.DefaultDir);
    int entry = -1;
    for (int i = 0; i < cmbShellExecShowModal->count(); ++i)
        if (plat::SameText(FromQ(cmbShellExecShowModal->itemText(i)), item.ShowModal)) entry = i;
    cmbShellExecShowModal->setCurrentIndex(entry);
    edShellExecWait->SetStored(item.Wait);
    chkShellExecExecAndWait->setChecked(item.ExecAndWait);
}

namespace {
void FillShellExec(TShellExec& item, const QLineEdit* path, const QLineEdit* params, const QLineEdit* dir,
                   const QComboBox* showModal, const TNumberEdit* wait, const QCheckBox* execAndWait) {
    item.Path = EditBytes(path);
    item.Params = EditBytes(params);
    item.DefaultDir = EditBytes(dir);
    item.ShowModal = showModal->currentIndex() >= 0 ? FromQ(showModal->currentText()) : std::string();
    item.Wait = wait->Stored();
    item.ExecAndWait = execAndWait->isChecked();
}
}  // namespace

void TfrmMain::actShellExecAddExecute() {
    auto item = std::make_unique<TShellExec>();
    FillShellExec(*item, edShellExecPath, edShellExecParams, edShellExecDefaultDir, cmbShellExecShowModal,
                  edShellExecWait, chkShellExecExecAndWait);
    ini_->ShellExecList.Add(std::move(item));
    RefreshShellExecList();
    SelectRow(lstShellExec, ini_->ShellExecList.Count() - 1);
}

void TfrmMain::actShellExecModifyExecute() {
    const int row = SelectedRow(lstShellExec, ini_->ShellExecList.Count());
    if (row < 0) return;
    FillShellExec(ini_->ShellExecList.Items(row), edShellExecPath, edShellExecParams, edShellExecDefaultDir,
                  cmbShellExecShowModal, edShellExecWait, chkShellExecExecAndWait);
    RefreshShellExecList();
}

void TfrmMain::actShellExecDeleteExecute() {
    const int row = SelectedRow(lstShellExec, ini_->ShellExecList.Count());
    if (row < 0) return;
    ini_->ShellExecList.Delete(row);
    RefreshShellExecList();
}

void TfrmMain::actShellExecUpExecute() {
    const int to = MoveItem(ini_->ShellExecList, SelectedRow(lstShellExec, ini_->ShellExecList.Count()), -1);
    if (to < 0) return;
    RefreshShellExecList();
    SelectRow(lstShellExec, to);
}

void TfrmMain::actShellExecDownExecute() {
    const int to = MoveItem(ini_->ShellExecList, SelectedRow(lstShellExec, ini_->ShellExecList.Count()), +1);
    if (to < 0) return;
    RefreshShellExecList();
    SelectRow(lstShellExec, to);
}

// Directories
void TfrmMain::RefreshDirectoriesList() {
    programmatic_ = true;
    FillListBox(lstDirectories, ini_->DirectoryList);
    programmatic_ = false;
    SetEditBytes(edDirectoriesPath, "");
    chkDirectoriesShutdown->setChecked(false);
    chkDirectoriesStart->setChecked(false);
    ActionListUpdate();
}

void TfrmMain::lstDirectoriesClick() {
    const int row = SelectedRow(lstDirectories, ini_->DirectoryList.Count());
    if (row < 0) return;
    const THTTPDirectory& item = ini_->DirectoryList.Items(row);
    chkDirectoriesShutdown->setChecked(item.ClearOnShutDown);
    chkDirectoriesStart->setChecked(item.ClearOnStartUp);
    SetEditBytes(edDirectoriesPath, item.Path);
}

void TfrmMain::actDirectoriesAddExecute() {
    auto item = std::make_unique<THTTPDirectory>();
    item->Path = EditBytes(edDirectoriesPath);
    item->ClearOnStartUp = chkDirectoriesStart->isChecked();
    item->ClearOnShutDown = chkDirectoriesShutdown->isChecked();
    ini_->DirectoryList.Add(std::move(item));
    RefreshDirectoriesList();
    SelectRow(lstDirectories, ini_->DirectoryList.Count() - 1);
}

void TfrmMain::actDirectoriesModifyExecute() {
    const int row = SelectedRow(lstDirectories, ini_->DirectoryList.Count());
    if (row < 0) return;
    THTTPDirectory& item = ini_->DirectoryList.Items(row);
    item.Path = EditBytes(edDirectoriesPath);
    item.ClearOnStartUp = chkDirectoriesStart->isChecked();
    item.ClearOnShutDown = chkDirectoriesShutdown->isChecked();
    RefreshDirectoriesList();
}

void TfrmMain::actDirectoriesDeleteExecute() {
    const int row = SelectedRow(lstDirectories, ini_->DirectoryList.Count());
    if (row < 0) return;
    ini_->DirectoryList.Delete(row);
    RefreshDirectoriesList();
}

void TfrmMain::actDirectoriesUpExecute() {
    const int to = MoveItem(ini_->DirectoryList, SelectedRow(lstDirectories, ini_->DirectoryList.Count()), -1);
    if (to < 0) return;
    RefreshDirectoriesList();
    SelectRow(lstDirectories, to);
}

void TfrmMain::actDirectoriesDownExecute() {
    const int to = MoveItem(ini_->DirectoryList, SelectedRow(lstDirectories, ini_->DirectoryList.Count()), +1);
    if (to < 0) return;
    RefreshDirectoriesList();
    SelectRow(lstDirectories, to);
}

// ---------------------------------------------------------------------------
// "..." buttons

void TfrmMain::EditListField(QLineEdit* field) {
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
    if (column != 0) return;
    QTableWidgetItem* cell = vleVirtualPaths->item(row, 0);
    if (!cell) return;
    const QString previous = cell->data(ShownRole).toString();
    QString name = cell->text();
    if (name == previous) return;
    auto revert = [&](const std::string& message) {
        programmatic_ = true;
        cell->setText(previous);
        programmatic_ = false;
        dialogs_->Message(message, plat::MessageKind::Error);
    };
    if (name.contains(QLatin1Char('='))) return revert("A name cannot contain \"=\"");
    if (!name.startsWith(QLatin1Char('/'))) name.prepend(QLatin1Char('/'));
    if (!name.endsWith(QLatin1Char('/'))) name.append(QLatin1Char('/'));
    for (int r = 0; r < vleVirtualPaths->rowCount(); ++r)
        if (r != row && CellText(vleVirtualPaths, r, 0) == name)
            return revert(plat::Format("Duplicate name: %s", {FromQ(name)}));
    programmatic_ = true;
    cell->setText(name);
    cell->setData(BytesRole, Bytes(FromQ(name)));
    cell->setData(ShownRole, name);
    programmatic_ = false;
}

void TfrmMain::btnVirtualPathsAddClick() {
    const int current = vleVirtualPaths->currentRow();
    if (current >= 0 && CellText(vleVirtualPaths, current, 0).isEmpty() &&
        CellText(vleVirtualPaths, current, 1).isEmpty())
        return;
    programmatic_ = true;
    const int row = vleVirtualPaths->rowCount();
    vleVirtualPaths->insertRow(row);
    vleVirtualPaths->setItem(row, 0, MakeCell(""));
    vleVirtualPaths->setItem(row, 1, MakeCell(""));
    vleVirtualPaths->setCurrentCell(row, 0);
    programmatic_ = false;
}

void TfrmMain::btnVirtualPathsDelClick() {
    if (vleVirtualPaths->rowCount() == 0) return;
    const int current = vleVirtualPaths->currentRow();
    vleVirtualPaths->removeRow(current >= 0 ? current : 0);
}

}  // namespace editor
