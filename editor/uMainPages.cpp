// The settings dialog's pages: every tab with its groups, rows and item pages,
// laid out to fit the window.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>
#include <utility>
#include <vector>

#include "editor/uButtonPages.h"
#include "editor/uMain.h"
#include "editor/uMainControls.h"

namespace editor {

namespace {

// Creates an action owned by `owner`, so Qt deletes it with that object. Its object name is the
// one ActionButton and ArrowButton later derive their own names from.
QAction* MakeAction(QObject* owner, const char* name, const QString& text) {
    return Named(new QAction(text, owner), name);
}

// A push button that mirrors an action: clicking triggers it, and it is enabled
// only while the action is.
QPushButton* ActionButton(QAction* action, QWidget* parent) {
    // The button copies the action's text only once, here. Afterwards only the action's enabled
    // state is carried over, through the connection below.
    auto* button = new QPushButton(action->text(), parent);
    // mid(3) drops the first three characters of the action's name and puts "btn" in their place,
    // so "actCGIAdd" becomes "btnCGIAdd". An action named without a three-letter prefix would lose
    // part of its own name.
    button->setObjectName(QStringLiteral("btn") + action->objectName().mid(3));
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // QAction::changed fires for any change to the action's properties, so the lambda rereads
    // isEnabled each time. Passing button as the context object ends the connection when the
    // button is destroyed.
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    return button;
}

// Builds an icon-only tool button that shows a standard picture from the style and acts through
// the given action.
QToolButton* ArrowButton(QAction* action, QStyle::StandardPixmap picture, QWidget* parent) {
    // The icon is set on the action itself, so any other widget showing this action shows the
    // arrow too. parent must be non-null, because its style is read here.
    action->setIcon(parent->style()->standardIcon(picture));
    auto* button = new QToolButton(parent);
    // Uses the same naming rule as ActionButton, so "actCGIUp" becomes "btnCGIUp".
    button->setObjectName(QStringLiteral("btn") + action->objectName().mid(3));
    // With a default action, the tool button takes its icon, text and enabled state from the
    // action and triggers it when clicked. Unlike the push button in ActionButton, it needs no
    // connection of its own.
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
    // The grid columns hold: 0 the captions, 1 a horizontal line layout with the row's controls, 2
    // extras such as a "..." button. `labels` is held by reference and gets one control-and-label
    // pair per captioned control, so it must outlive the Form. The grid is installed on `box`, so
    // each widget gets only one Form.
    Form(QWidget* box, std::vector<std::pair<QWidget*, QLabel*>>& labels)
        : box_(box), grid_(new QGridLayout(box)), labels_(labels) {
        // Only the control column takes spare width; captions and extras keep their natural size.
        grid_->setColumnStretch(1, 1);
        grid_->setVerticalSpacing(3);
        grid_->setContentsMargins(8, 4, 8, 6);
    }

    // Makes a captioned edit that widens to fill the rest of its row.
    QLineEdit* Text(const char* name, const QString& caption) {
        auto* edit = Named(new QLineEdit(box_), name);
        Row(edit, caption, true);
        return edit;
    }
    // Adds a second expanding edit to the last row. Because it expands, no stretch is put back
    // after it, so it takes the rest of the row's width.
    QLineEdit* TextBeside(const char* name, const QString& caption) {
        auto* edit = Named(new QLineEdit(box_), name);
        Beside(edit, caption, true);
        return edit;
    }
    // Number fields do not widen, so Put leaves a stretch after them and they keep to the left.
    // `scale` is passed straight to the TNumberEdit constructor.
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
    // A number field for a TCP port.
    TNumberEdit* Port(const char* name, const QString& caption) {
        // 65535 is the highest TCP port number; apart from that limit, the field is made just as
        // Number makes it.
        auto* edit = Number(name, caption);
        edit->SetLimit(65535);
        return edit;
    }
    QCheckBox* Tick(const char* name, const QString& caption) {
        auto* box = Named(new QCheckBox(caption, box_), name);
        // A tick box row has no caption in column 0: its line spans all three grid columns. It is
        // not recorded in labels_, because the caption is the box's own text.
        NewLine(0, 3);
        Put(box, false);
        return box;
    }
    // Another tick box on the last row.
    QCheckBox* TickBeside(const char* name, const QString& caption) {
        // Needs a row made earlier, since line_ is null until then. The trailing stretch is
        // dropped, a 12-pixel gap and the box are added, and Put adds the stretch back so both
        // boxes keep to the left.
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
        // Row returns the caption label, so the caller can rename it through labelName and receive
        // it through label; both are optional.
        QLabel* l = Row(combo, caption, false);
        if (labelName) l->setObjectName(QString::fromLatin1(labelName));
        if (label) *label = l;
        return combo;
    }
    // A read-only edit with a "..." button to its right.
    QLineEdit* List(const char* name, const char* buttonName, const QString& caption, QToolButton** button) {
        // Text has already placed the edit and advanced row_, so the Extra call below lands in
        // column 2 of this same row.
        auto* edit = Text(name, caption);
        edit->setReadOnly(true);
        *button = Named(new QToolButton(box_), buttonName);
        (*button)->setText(QStringLiteral("..."));
        Extra(*button);
        return edit;
    }
    // A widget to the right of the last row's control.
    void Extra(QWidget* widget) { grid_->addWidget(widget, row_ - 1, 2); }
    // Puts a widget across all three columns on a row of its own, and moves row_ on so the next
    // row goes below it. Unlike Row, it records nothing in labels_.
    void Span(QWidget* widget) { grid_->addWidget(widget, row_++, 0, 1, 3); }
    // Gives the first unused grid row all the spare height, so the rows above stay packed at the
    // top. Call it after the last row: rows added later would sit below the stretch.
    void Stretch() { grid_->setRowStretch(row_, 1); }

private:
    TNumberEdit* NewNumber(const char* name, int scale) {
        auto* edit = Named(new TNumberEdit(scale, box_), name);
        // A minimum width of 80 stops number fields from shrinking, since they do not widen with
        // the row.
        edit->setMinimumWidth(80);
        return edit;
    }
    void NewLine(int column, int span) {
        // Each row's controls live in a fresh horizontal layout placed at row_ in the grid. (0, 3)
        // spans the whole width, for tick boxes; (1, 1) sits in the control column beside a
        // caption.
        line_ = new QHBoxLayout;
        line_->setSpacing(6);
        grid_->addLayout(line_, row_++, column, 1, span);
        // Resetting these fields leaves the previous row's stretch where it is, so later calls
        // only touch the new row.
        lineExpands_ = false;
        stretch_ = nullptr;
    }
    // Adds a control to the current row; controls that do not widen keep to
    // the left of the row.
    void Put(QWidget* control, bool expanding) {
        // Any stretch left after the previous control must go first; otherwise the new control
        // would land to the right of the gap.
        DropStretch();
        line_->addWidget(control, expanding ? 1 : 0);
        // Once any control on the row expands, the row counts as expanding and never gets a
        // trailing stretch again.
        lineExpands_ = lineExpands_ || expanding;
        // Example from the Web Server page: after Port the line is [number, stretch]. TextBeside
        // removes the stretch, then adds a gap, "IP:" and the edit. Because the edit expands, the
        // line ends as [number, gap, label, edit].
        if (!lineExpands_) {
            line_->addStretch(1);
            // Right after addStretch, the stretch is the layout's last item. Its pointer is kept
            // so DropStretch can find and remove it later.
            stretch_ = line_->itemAt(line_->count() - 1);
        }
    }
    // Takes away the stretch at the end of the row, so that more can follow.
    void DropStretch() {
        // There is no stretch to drop when the row expands or when one was already dropped.
        if (!stretch_) return;
        // removeItem only detaches the item, and the layout no longer owns it afterwards, so it
        // must be deleted here.
        line_->removeItem(stretch_);
        delete stretch_;
        stretch_ = nullptr;
    }
    QLabel* Row(QWidget* control, const QString& caption, bool expanding) {
        // The caption label is created before NewLine advances row_, so caption and control line
        // share one grid row. setBuddy links the label to the control for keyboard mnemonics.
        auto* label = new QLabel(caption, box_);
        label->setBuddy(control);
        grid_->addWidget(label, row_, 0);
        NewLine(1, 1);
        Put(control, expanding);
        labels_.emplace_back(control, label);
        return label;
    }
    void Beside(QWidget* control, const QString& caption, bool expanding) {
        // Works like TickBeside but puts a caption label first. That label sits in the line
        // layout, not in column 0, and the pair is still recorded in labels_.
        auto* label = new QLabel(caption, box_);
        label->setBuddy(control);
        DropStretch();
        line_->addSpacing(12);
        line_->addWidget(label);
        Put(control, expanding);
        labels_.emplace_back(control, label);
    }

    // The widget that all of this Form's controls and captions are created in.
    QWidget* box_;
    QGridLayout* grid_;
    // Shared with the caller: every Form built in BuildPages appends to the same vector.
    std::vector<std::pair<QWidget*, QLabel*>>& labels_;
    // Line layout of the most recent row. It is null until the first row is made and is owned by
    // the grid once added.
    QHBoxLayout* line_ = nullptr;
    // The current line's trailing stretch, or null when the line has none.
    QLayoutItem* stretch_ = nullptr;
    bool lineExpands_ = false;
    // The next free grid row; Extra relies on row_ - 1 being the last row made.
    int row_ = 0;
};

// A page of group boxes stacked from the top.
QVBoxLayout* PageLayout(QWidget* page) {
    // Narrow margins and spacing, kept small so that stacked group boxes fit the window.
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(6, 6, 6, 6);
    v->setSpacing(4);
    return v;
}

// A page with one group box at its top, above free room.
QWidget* SingleGroupPage(QGroupBox* grp) {
    auto* page = new QWidget;
    auto* v = PageLayout(page);
    v->addWidget(grp);
    // The stretch takes all spare height, so the group box keeps its natural height at the top.
    v->addStretch(1);
    return page;
}

// These entries are shared by the Web Server and ASP Classic log level combos; each combo's index
// follows this order.
const QStringList LogLevels{QStringLiteral("None"), QStringLiteral("Short"),
                            QStringLiteral("Full (for debug purpose only)")};
// Caption shared by the MySQL, SQLite and Ms Access copy-data tick boxes.
const QString CopyDataCaption =
    QStringLiteral("Copy data to hard disk (from data directory to destination directory)");

}  // namespace

// Builds each page in turn and adds it to pcMain, so the order of the AddPage calls below is the
// page order. Each section stores its controls in the dialog's members, and captioned controls are
// recorded in labels_ through Form.
void TfrmMain::BuildPages() {
    pcMain = Named(new TButtonPages(this), "pcMain");
    // The main page container is created with this as parent and then becomes the window's central
    // widget.
    setCentralWidget(pcMain);
    // Group boxes are made without a parent; adding one to a page's layout reparents it to that
    // page.
    auto group = [](const char* title) { return new QGroupBox(QString::fromLatin1(title)); };

    // Main
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grpMain = group(" Main ");
        // Each group box gets its own Form, because a Form installs a new grid layout on the
        // widget it is given.
        Form f(grpMain, labels_);
        edProjectID = f.Text("edProjectID", QStringLiteral("Project ID:"));
        // The system's fixed-width font gives every character of the ID the same width.
        edProjectID->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        QPalette grey = edProjectID->palette();
        // A light grey base colour behind the Project ID text.
        grey.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
        edProjectID->setPalette(grey);
        btnGenID = Named(new QPushButton(QStringLiteral("Generate new ID"), grpMain), "btnGenID");
        // Extra places the button in column 2 of the Project ID row, just made by Text.
        f.Extra(btnGenID);
        edActiveX = f.List("edActiveX", "btnActiveX", QStringLiteral("ActiveX"), &btnActiveX);
        chkMainAllowMultipleInstance = f.Tick("chkMainAllowMultipleInstance", QStringLiteral("Allow multiple instance"));
        // These two TickBeside calls put both boxes on the same row as "Allow multiple instance",
        // each after a 12-pixel gap.
        chkMainShutDownOnEject = f.TickBeside("chkMainShutDownOnEject", QStringLiteral("Shutdown on CD/DVD Eject"));
        chkMainLockCD = f.TickBeside("chkMainLockCD", QStringLiteral("Lock CD/DVD"));
        v->addWidget(grpMain);

        auto* grpSplash = group(" Splash Screen ");
        Form s(grpSplash, labels_);
        chkSplashScreenShow = s.Tick("chkSplashScreenShow", QStringLiteral("Show"));
        edSplashScreen = s.Text("edSplashScreen", QStringLiteral("Splash Screen:"));
        // The splash screen edit expands, so the row is already marked as expanding. The Time
        // caption and field follow it directly, with no stretch put back.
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
        // After the tick box the line is [box, stretch]. NumberBeside drops the stretch and adds
        // the caption and a field with scale 1000; since nothing on the row expands, the stretch
        // is put back.
        edShutdownTimeout = d.NumberBeside("edShutdownTimeout", QStringLiteral("Timneout (in sec):"), 1000);
        v->addWidget(grpShutdown);
        // Spare height goes below the last group, keeping all five groups at the top.
        v->addStretch(1);
        pcMain->AddPage(page, QStringLiteral("Main"));
    }

    // Web Server
    {
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        chkStartWebServer = f.Tick("chkStartWebServer", QStringLiteral("Start primary web server"));
        edDefaultDocuments =
            f.List("edDefaultDocuments", "btnDefaultDocuments", QStringLiteral("Default Documents:"), &btnDefaultDocuments);
        edtWebServerPort = f.Port("edtWebServerPort", QStringLiteral("Port:"));
        // After Port leaves [number, stretch], the expanding IP edit replaces the stretch and
        // takes the rest of the row.
        edtWebServerIP = f.TextBeside("edtWebServerIP", QStringLiteral("IP:"));
        edtWebServerTimeout = f.Number("edtWebServerTimeout", QStringLiteral("Timeout:"));
        chkWebServerDisconnect = f.Tick("chkWebServerDisconnect", QStringLiteral("Disconnect after request"));
        chkWebServerSSI = f.Tick("chkWebServerSSI", QStringLiteral("Enable SSI"));
        edtWebServerCGIDocuments = f.List("edtWebServerCGIDocuments", "btnWebServerCGIDocuments",
                                          QStringLiteral("CGI Documents:"), &btnWebServerCGIDocuments);
        edLogPath = f.Text("edLogPath", QStringLiteral("Log Path:"));
        // The caption label is renamed "lbLogLevel" and handed back into lbLogLevel through the
        // out-parameters.
        cmbLogLevel = f.Index("cmbLogLevel", QStringLiteral("Log Level:"), LogLevels, &lbLogLevel, "lbLogLevel");
        pcMain->AddPage(SingleGroupPage(grp), QStringLiteral("Web Server"));
    }

    // ASP Classic
    {
        auto* page = new QWidget;
        auto* v = PageLayout(page);
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        chkStartASPClassic = f.Tick("chkStartASPClassic", QStringLiteral("Start ASP Classic Web Server"));
        edASPClassicDefaultDocument = f.Text("edASPClassicDefaultDocument", QStringLiteral("Default Document:"));
        edASPClassicPort = f.Port("edASPClassicPort", QStringLiteral("Port:"));
        edASPClassicLogPath = f.Text("edASPClassicLogPath", QStringLiteral("Log Path:"));
        cmbASPClassicLogLevel = f.Index("cmbASPClassicLogLevel", QStringLiteral("Log Level:"), LogLevels,
                                        &lbASPClassicLogLevel, "lbASPClassicLogLevel");
        v->addWidget(grp);
        // The caption and the table sit directly on the page layout, outside the group box.
        v->addWidget(new QLabel(QStringLiteral("Virtual Paths")));
        // The table starts with no rows and two columns.
        vleVirtualPaths = Named(new QTableWidget(0, 2), "vleVirtualPaths");
        vleVirtualPaths->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Virtual Path")});
        vleVirtualPaths->setColumnWidth(0, 71);
        vleVirtualPaths->setColumnWidth(1, 468);
        // Stretching the last section makes the Virtual Path column fill whatever width the table
        // has beyond the first column.
        vleVirtualPaths->horizontalHeader()->setStretchLastSection(true);
        vleVirtualPaths->verticalHeader()->setVisible(false);
        vleVirtualPaths->setSelectionMode(QAbstractItemView::SingleSelection);
        // Stretch factor 1 gives the table the page's spare height, so this page needs no trailing
        // stretch.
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
        auto* grp = group(" Web Server ");
        Form f(grp, labels_);
        edStartdotNetWebServer = f.Tick("edStartdotNetWebServer", QStringLiteral("Start dotNet WebServer"));
        eddotNetDefaultDocuments = f.List("eddotNetDefaultDocuments", "btndotNetDefaultDocuments",
                                          QStringLiteral("Default Documents:"), &btndotNetDefaultDocuments);
        eddotNetPort = f.Port("eddotNetPort", QStringLiteral("Port:"));
        eddotNetInstallURL = f.Text("eddotNetInstallURL", QStringLiteral("dotNet install page URL"));
        pcMain->AddPage(SingleGroupPage(grp), QStringLiteral("ASP.Net Server"));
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
        edSMTPPort = f.Port("edSMTPPort", QStringLiteral("Port:"));
        edSMTPTimeout = f.Number("edSMTPTimeout", QStringLiteral("Timeout (in sec):"), 1000);
        // Entry indices are 0 for "Via SMTP" and 1 for "Relay".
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
        // Its two pages are added below in the same order as the entries of cmbSMTPServerType.
        pcSMTPServerType = Named(new TButtonPages(grpSMTPServerType), "pcSMTPServerType");
        st->addWidget(pcSMTPServerType);
        {
            auto* via = new QWidget;
            // A Form works the same on a plain widget as on a group box.
            Form g(via, labels_);
            edSMTPViaSMTPHost = g.Text("edSMTPViaSMTPHost", QStringLiteral("Host:"));
            edSMTPViaSMTPPort = g.Port("edSMTPViaSMTPPort", QStringLiteral("Port:"));
            pcSMTPServerType->AddPage(via, QStringLiteral(" Via SMTP "));
            auto* relay = new QWidget;
            Form r(relay, labels_);
            edSMTPRelayHost = r.Text("edSMTPRelayHost", QStringLiteral("Host:"));
            edSMTPRelayPort = r.Port("edSMTPRelayPort", QStringLiteral("Port:"));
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
        // The databases page is a plain tab widget holding one tab per database, and it becomes a
        // page of pcMain at the end of this block.
        pcDatabase = Named(new QTabWidget, "pcDatabase");
        {
            // The group box has no title; the tab's caption names the section.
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
            // Besides the password echo mode, the style sheet sets the mask character used to hide
            // the typed text.
            edMySQLPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
            edMySQLPort = f.Port("edMySQLPort", QStringLiteral("Port:"));
            chkMySQLOverwrite = f.Tick("chkMySQLOverwrite", QStringLiteral("Overwrite data"));
            chkMySQLShutDown = f.Tick("chkMySQLShutDown", QStringLiteral("Shutdown on exit"));
            // Span puts this caption on a full-width row of its own, above the command box.
            f.Span(new QLabel(QStringLiteral("MySQL Command line")));
            memMySQLCommand = Named(new QPlainTextEdit, "memMySQLCommand");
            memMySQLCommand->setReadOnly(true);
            QPalette grey = memMySQLCommand->palette();
            grey.setColor(QPalette::Text, Qt::gray);
            memMySQLCommand->setPalette(grey);
            // Capping the height keeps the MySQL group small enough to fit the window.
            memMySQLCommand->setMaximumHeight(80);
            f.Span(memMySQLCommand);
            // addTab reparents the page to the tab widget.
            pcDatabase->addTab(SingleGroupPage(grp), QStringLiteral("MySQL"));
        }
        {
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
            pcDatabase->addTab(SingleGroupPage(grp), QStringLiteral("Firebird"));
        }
        {
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkSQLiteCopyData = f.Tick("chkSQLiteCopyData", CopyDataCaption);
            edSQLiteDataDir = f.Text("edSQLiteDataDir", QStringLiteral("Data Directory:"));
            edSQLiteDestinationDir = f.Text("edSQLiteDestinationDir", QStringLiteral("Destination Directory:"));
            chkSQLiteOverwrite = f.Tick("chkSQLiteOverwrite", QStringLiteral("Overwrite data"));
            pcDatabase->addTab(SingleGroupPage(grp), QStringLiteral("SQLite"));
        }
        {
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkMsAccessCopyData = f.Tick("chkMsAccessCopyData", CopyDataCaption);
            edMsAccessDataDir = f.Text("edMsAccessDataDir", QStringLiteral("Data Directory:"));
            edMsAccessDestinationDir = f.Text("edMsAccessDestinationDir", QStringLiteral("Destination Directory:"));
            chkMsAccessOverwrite = f.Tick("chkMsAccessOverwrite", QStringLiteral("Overwrite data"));
            pcDatabase->addTab(SingleGroupPage(grp), QStringLiteral("Ms Access"));
        }
        {
            auto* grp = new QGroupBox;
            Form f(grp, labels_);
            chkPostgreSQLStart = f.Tick("chkPostgreSQLStart", QStringLiteral("Start PostgreSQL"));
            edPostgreSQLDaemonPath = f.Text("edPostgreSQLDaemonPath", QStringLiteral("Daemon Path:"));
            edPostgreSQLDataDir = f.Text("edPostgreSQLDataDir", QStringLiteral("Data Directory:"));
            edPostgreSQLDestDir = f.Text("edPostgreSQLDestDir", QStringLiteral("Destination Directory:"));
            edPostgreSQLCustomParams = f.Text("edPostgreSQLCustomParams", QStringLiteral("Custom Params:"));
            edPostgreSQLPort = f.Port("edPostgreSQLPort", QStringLiteral("Port:"));
            chkPostgreSQLOverwrite = f.Tick("chkPostgreSQLOverwrite", QStringLiteral("Overwrite data"));
            chkPostgreSQLShutDown = f.Tick("chkPostgreSQLShutDown", QStringLiteral("Shutdown on exit"));
            pcDatabase->addTab(SingleGroupPage(grp), QStringLiteral("PostgreSQL"));
        }
        pcMain->AddPage(pcDatabase, QStringLiteral("Databases"));
    }

    // An item page: list box with Up and Down at the left, the detail fields at
    // the right, Add, Delete and Modify at the bottom. Makes the list box and the
    // page's five actions, named after `prefix`.
    auto itemPage = [this](const char* prefix, QListWidget*& list, QWidget* details, QAction*& add, QAction*& del,
                           QAction*& modify, QAction*& up, QAction*& down) {
        // Names are built from prefix. With "CGI" the actions become actCGIAdd, actCGIDelete,
        // actCGIModify, actCGIUp and actCGIDown, and the list becomes lstCGI. The buttons then
        // become btnCGIAdd, btnCGIUp and so on.
        const std::string p = std::string("act") + prefix;
        // The temporary string from p + "Add" lives until the end of this statement, so its c_str
        // stays valid while Named copies it into the object name.
        add = MakeAction(this, (p + "Add").c_str(), QStringLiteral("&Add"));
        del = MakeAction(this, (p + "Delete").c_str(), QStringLiteral("&Delete"));
        modify = MakeAction(this, (p + "Modify").c_str(), QStringLiteral("&Modify"));
        up = MakeAction(this, (p + "Up").c_str(), QStringLiteral("Up"));
        down = MakeAction(this, (p + "Down").c_str(), QStringLiteral("Down"));
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        list = Named(new QListWidget(page), (std::string("lst") + prefix).c_str());
        // Single selection means the list has at most one selected item.
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        grid->addWidget(list, 0, 0);
        auto* arrows = new QVBoxLayout;
        // page is passed so ArrowButton can read the style for the icon and parent the button.
        arrows->addWidget(ArrowButton(up, QStyle::SP_ArrowUp, page));
        arrows->addWidget(ArrowButton(down, QStyle::SP_ArrowDown, page));
        arrows->addStretch(1);
        grid->addLayout(arrows, 0, 1);
        // Adding details to the grid reparents it into the page.
        grid->addWidget(details, 0, 2);
        // Spare width is shared 2 to 3 between list and details; the arrow column keeps its
        // natural width.
        grid->setColumnStretch(0, 2);
        grid->setColumnStretch(2, 3);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(ActionButton(add, page));
        buttons->addWidget(ActionButton(del, page));
        buttons->addWidget(ActionButton(modify, page));
        buttons->addStretch(1);
        // The Add, Delete and Modify buttons span all three columns beneath the list and the
        // details.
        grid->addLayout(buttons, 1, 0, 1, 3);
        return page;
    };

    // CGI
    {
        auto* details = new QWidget;
        Form f(details, labels_);
        edCGIPath = f.Text("edCGIPath", QStringLiteral("Path:"));
        edCGIExtensions = f.List("edCGIExtensions", "btnCGIEx", QStringLiteral("Extensions:"), &btnCGIEx);
        edCGIParams = f.Text("edCGIParams", QStringLiteral("Params:"));
        // Keeps the detail rows at the top while the list beside them grows with the page.
        f.Stretch();
        // Through its reference parameters, itemPage fills lstCGI and the five actCGI members.
        pcMain->AddPage(itemPage("CGI", lstCGI, details, actCGIAdd, actCGIDelete, actCGIModify, actCGIUp, actCGIDown),
                        QStringLiteral("CGI"));
    }
    // ISAPI
    {
        auto* details = new QWidget;
        Form f(details, labels_);
        edISAPIPath = f.Text("edISAPIPath", QStringLiteral("Path:"));
        edISAPIExtensions =
            f.List("edISAPIExtensions", "btnISAPIExtensions", QStringLiteral("Extensions:"), &btnISAPIExtensions);
        f.Stretch();
        pcMain->AddPage(
            itemPage("ISAPI", lstISAPI, details, actISAPIAdd, actISAPIDelete, actISAPIModify, actISAPIUp, actISAPIDown),
            QStringLiteral("ISAPI"));
    }
    // API
    {
        pcAPI = Named(new QTabWidget, "pcAPI");
        auto* page = new QWidget;
        // The Form sits directly on the tab page, with no group box around it.
        Form f(page, labels_);
        edAPIShutdownFile = f.Text("edAPIShutdownFile", QStringLiteral("Shutdown File:"));
        f.Stretch();
        pcAPI->addTab(page, QStringLiteral("Shutdown"));
        pcMain->AddPage(pcAPI, QStringLiteral("API"));
    }
    // External Software
    {
        auto* details = new QWidget;
        Form f(details, labels_);
        edShellExecPath = f.Text("edShellExecPath", QStringLiteral("Path:"));
        edShellExecParams = f.Text("edShellExecParams", QStringLiteral("Params:"));
        edShellExecDefaultDir = f.Text("edShellExecDefaultDir", QStringLiteral("Default Directory:"));
        // Entry indices follow this order: 0 HIDE, 1 SHOW, 2 MAXIMIZE, 3 MINIMIZE.
        cmbShellExecShowModal =
            f.Index("cmbShellExecShowModal", QStringLiteral("Show Modal:"),
                    {QStringLiteral("HIDE"), QStringLiteral("SHOW"), QStringLiteral("MAXIMIZE"), QStringLiteral("MINIMIZE")});
        edShellExecWait = f.Number("edShellExecWait", QStringLiteral("Wait:"));
        edShellExecWait->setSingleStep(100);
        edShellExecWait->setGroupSeparatorShown(true);
        chkShellExecExecAndWait = f.Tick("chkShellExecExecAndWait", QStringLiteral("Exec and wait:"));
        f.Stretch();
        pcMain->AddPage(itemPage("ShellExec", lstShellExec, details, actShellExecAdd, actShellExecDelete,
                                 actShellExecModify, actShellExecUp, actShellExecDown),
                        QStringLiteral("External Software"));
    }
    // Directories
    {
        auto* details = new QWidget;
        Form f(details, labels_);
        chkDirectoriesShutdown = f.Tick("chkDirectoriesShutdown", QStringLiteral("Clear on Shutdown"));
        chkDirectoriesStart = f.Tick("chkDirectoriesStart", QStringLiteral("Clear on StartUp"));
        edDirectoriesPath = f.Text("edDirectoriesPath", QStringLiteral("Path:"));
        f.Stretch();
        pcMain->AddPage(itemPage("Directories", lstDirectories, details, actDirectoriesAdd, actDirectoriesDelete,
                                 actDirectoriesModify, actDirectoriesUp, actDirectoriesDown),
                        QStringLiteral("Directories"));
    }
    // Cron
    {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        auto* caption = new QLabel(QStringLiteral("Cron commands. Use the UNIX cron format. See the help for more info."));
        // Word wrap lets the long caption share row 0 with the tick box rather than pushing the
        // grid wider.
        caption->setWordWrap(true);
        grid->addWidget(caption, 0, 0);
        chkEnableCron = Named(new QCheckBox(QStringLiteral("Enable cron execution")), "chkEnableCron");
        grid->addWidget(chkEnableCron, 0, 1, Qt::AlignRight);
        memCronCommands = Named(new QPlainTextEdit, "memCronCommands");
        // Courier New is requested; the monospace hint and fixed pitch let font matching pick
        // another monospaced font if it is missing.
        QFont courier(QStringLiteral("Courier New"));
        courier.setStyleHint(QFont::Monospace);
        courier.setFixedPitch(true);
        memCronCommands->setFont(courier);
        // No wrapping keeps each typed line on one screen line, with horizontal scrolling instead.
        memCronCommands->setLineWrapMode(QPlainTextEdit::NoWrap);
        grid->addWidget(memCronCommands, 1, 0, 1, 2);
        // Row 1 takes all spare height, so the command editor fills the page.
        grid->setRowStretch(1, 1);
        pcMain->AddPage(page, QStringLiteral("Cron"));
    }
    // Warnings
    {
        auto* page = new QWidget;
        auto* grid = new QGridLayout(page);
        // Each box is created with page as its parent, before it is placed in the grid.
        auto tick = [page](const char* name, const char* caption) {
            return Named(new QCheckBox(QString::fromLatin1(caption), page), name);
        };
        chkWarningsMain = tick("chkWarningsMain", "Main");
        // The Main box spans all three columns of row 0.
        grid->addWidget(chkWarningsMain, 0, 0, 1, 3);
        // Column 0 stays empty under the Main box; its minimum width of 24 indents the boxes
        // below.
        grid->setColumnMinimumWidth(0, 24);
        // Each entry pairs the member to fill with its object name and caption. The array order
        // fixes where each box appears.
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
            // Boxes fill two columns, left then right: i = 0 goes to row 1, column 1; i = 1 to row
            // 1, column 2; i = 13 to row 7, column 2.
            grid->addWidget(*target, 1 + i / 2, 1 + i % 2);
            ++i;
        }
        // (i + 1) / 2 rounds the row count up. With 14 boxes, rows 1 to 7 are used and the stretch
        // goes on row 8; 13 boxes would also use 7 rows.
        grid->setRowStretch(1 + (i + 1) / 2, 1);
        pcMain->AddPage(page, QStringLiteral("Warnings"));
    }
}

}  // namespace editor
