/*
 * Builds the encoder's main window and wires each control to its handler through Guarded, so an
 * exception from a handler ends in an error box and the window stays open. Every modal box is
 * opened through `dialogs_`, which tests can replace. The delimiter pairs are loaded by FormCreate
 * at the end of construction and written back by FormDestroy from the destructor, only when
 * `saveDelimiters_` is set. Compile builds a TCompileSettings from the controls, runs
 * `encoder::Compile` with a progress callback and a log collector, then shows the log and the
 * result box.
 */
#include "encoder/uMain.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

#include "encoder/uCompile.h"
#include "encoder/uListDialog.h"
#include "encoder/uOptions.h"
#include "encoder/uRunLog.h"
#include "encoder/uScriptKeySetting.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"

namespace encoder {
namespace {

// Texts cross between Qt and std::string in the local 8-bit encoding both ways, so folder paths
// and masks round-trip through FromQ and ToQ.
QString ToQ(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }
std::string FromQ(const QString& s) { return s.toLocal8Bit().toStdString(); }

}  // namespace

void TEncoderDialogs::Message(const std::string& text, plat::MessageKind kind) {
    plat::ShowMessageBox(text, std::string(SEncoderTitle), kind);
}

void TEncoderDialogs::RunLog(QWidget* parent, const std::string& lines, plat::MessageKind kind) {
    ShowRunLog(lines, kind, parent);
}

// `ok` stays false when the box is cancelled, which gives no value; confirming an empty field
// gives "" rather than no value.
std::optional<std::string> TEncoderDialogs::InputBox(QWidget* parent, const std::string& caption,
                                                     const std::string& prompt, const std::string& value) {
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, ToQ(caption), ToQ(prompt), QLineEdit::Normal, ToQ(value), &ok);
    if (!ok) return std::nullopt;
    return FromQ(answer);
}

// The masks are always edited as ";" lists. Per ShowListDialog, closing with the close box returns
// `text` unchanged.
std::string TEncoderDialogs::ListDialog(QWidget* parent, const std::string& text) {
    return ShowListDialog(text, EncoderListVariant, parent);
}

void TEncoderDialogs::Options(QWidget* parent, TPHPDelimitersList& pairs) { ShowOptions(pairs, parent); }

TMainFiles DefaultMainFiles() { return {ConfigFileName(), EncoderSettingsFileName()}; }

// A null `dialogs` is replaced by the real dialogs before any handler or FormCreate can use
// `dialogs_`.
TfrmMain::TfrmMain(std::shared_ptr<TEncoderDialogs> dialogs, TMainFiles files, QWidget* parent)
    : QMainWindow(parent),
      dialogs_(dialogs ? std::move(dialogs) : std::make_shared<TEncoderDialogs>()),
      files_(std::move(files)) {
    setWindowTitle(ToQ(SEncoderTitle));
    resize(760, 490);

    auto* client = new QWidget(this);
    setCentralWidget(client);

    lbSource = new QLabel(QStringLiteral("Source folder"), client);
    lbDest = new QLabel(QStringLiteral("Destination folder"), client);
    // MakeTree parents each tree to centralWidget(), so setCentralWidget must already have run. It
    // also fills `srcModel_` and `destModel_`, which the selection handlers read.
    SrcShellTreeView = MakeTree(srcModel_);
    DestShellTreeView = MakeTree(destModel_);
    lbSource->setBuddy(SrcShellTreeView);
    lbDest->setBuddy(DestShellTreeView);

    // Both folder edits are read-only; only the tree selection handlers change them.
    edSrcFolder = new QLineEdit(ToQ(plat::Folders()->ProgramDir() + "/www"), client);
    edSrcFolder->setReadOnly(true);
    edDestFolder = new QLineEdit(QStringLiteral("D:\\encrypt"), client);
    edDestFolder->setReadOnly(true);

    lbPHPExtensions = new QLabel(QStringLiteral("PHP Extensions"), client);
    edPHPExtensions = new QLineEdit(QStringLiteral("*.php;*.php3;*.php4"), client);
    edPHPExtensions->setReadOnly(true);
    lbPHPExtensions->setBuddy(edPHPExtensions);
    btnPHPExtensions = new QPushButton(QStringLiteral("..."), client);
    btnPHPExtensions->setAutoDefault(true);
    // The button is as wide as its "..." text plus 20 pixels.
    btnPHPExtensions->setFixedWidth(btnPHPExtensions->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
    chkCopyOtherFiles = new QCheckBox(QStringLiteral("Copy other files"), client);
    chkCopyOtherFiles->setChecked(true);
    chkNormalizeOnly = new QCheckBox(QStringLiteral("Normalize only (for testing purpose)"), client);
    chkNormalizeOnly->setChecked(false);
    Progress = new QProgressBar(client);
    Progress->setRange(0, 100);
    Progress->setValue(0);
    Progress->setTextVisible(false);
    btnCompile = new QPushButton(QStringLiteral("Compile"), client);
    btnCompile->setAutoDefault(true);
    btnCompile->setDefault(true);

    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuOptions = mnuFile->addAction(QStringLiteral("Options ..."));
    mnuCompile = mnuFile->addAction(QStringLiteral("Compile"));
    mnuFile->addSeparator();
    mnuExit = mnuFile->addAction(QStringLiteral("E&xit"));

    SrcPopupMenu = new QMenu(this);
    mnuSrcCreateDirectory = SrcPopupMenu->addAction(QStringLiteral("Create new folder"));
    DestPopupMenu = new QMenu(this);
    mnuDestCreateDirectory = DestPopupMenu->addAction(QStringLiteral("Create new folder"));

    // Two trees side by side with their folder edits under them; masks, options,
    // progress and the compile button along the bottom.
    auto* grid = new QGridLayout;
    grid->addWidget(lbSource, 0, 0);
    grid->addWidget(lbDest, 0, 1);
    grid->addWidget(SrcShellTreeView, 1, 0);
    grid->addWidget(DestShellTreeView, 1, 1);
    grid->addWidget(edSrcFolder, 2, 0);
    grid->addWidget(edDestFolder, 2, 1);
    grid->setRowStretch(1, 1);
    auto* masks = new QHBoxLayout;
    masks->addWidget(lbPHPExtensions);
    masks->addWidget(edPHPExtensions, 1);
    masks->addWidget(btnPHPExtensions);
    masks->addSpacing(12);
    masks->addWidget(chkCopyOtherFiles);
    masks->addWidget(chkNormalizeOnly);
    auto* run = new QHBoxLayout;
    run->addWidget(Progress, 1);
    run->addWidget(btnCompile);
    auto* main = new QVBoxLayout(client);
    main->addLayout(grid, 1);
    main->addLayout(masks);
    main->addLayout(run);

    // Choosing a folder in a tree copies its path into the matching folder edit.
    connect(SrcShellTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { Guarded([&] { SrcShellTreeViewFolderSelected(index); }); });
    connect(DestShellTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { Guarded([&] { DestShellTreeViewFolderSelected(index); }); });
    connect(SrcShellTreeView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { SrcPopupMenu->popup(SrcShellTreeView->viewport()->mapToGlobal(at)); });
    connect(DestShellTreeView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { DestPopupMenu->popup(DestShellTreeView->viewport()->mapToGlobal(at)); });
    connect(btnPHPExtensions, &QPushButton::clicked, this, [this] { Guarded([this] { btnPHPExtensionsClick(); }); });
    connect(btnCompile, &QPushButton::clicked, this, [this] { Guarded([this] { btnCompileClick(); }); });
    connect(mnuOptions, &QAction::triggered, this, [this] { Guarded([this] { mnuOptionsClick(); }); });
    connect(mnuCompile, &QAction::triggered, this, [this] { Guarded([this] { mnuCompileClick(); }); });
    connect(mnuExit, &QAction::triggered, this, [this] { Guarded([this] { mnuExitClick(); }); });
    connect(mnuSrcCreateDirectory, &QAction::triggered, this,
            [this] { Guarded([this] { mnuSrcCreateDirectoryClick(); }); });
    connect(mnuDestCreateDirectory, &QAction::triggered, this,
            [this] { Guarded([this] { mnuDestCreateDirectoryClick(); }); });

    // Centres the window on the primary screen's free area; with no screen it keeps its default
    // place.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    FormCreate();
}

TfrmMain::~TfrmMain() { FormDestroy(); }

// The model is owned by the window and written into the caller's pointer. Its filter shows
// directories and drives only, without "." and "..".
QTreeView* TfrmMain::MakeTree(QFileSystemModel*& model) {
    model = new QFileSystemModel(this);
    model->setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    model->setReadOnly(false);  // renaming, dragging and dropping folders
    model->setRootPath(QStringLiteral("/"));
    auto* tree = new QTreeView(centralWidget());
    tree->setModel(model);
    // Only column 0, the name, stays visible; size, type and date columns are hidden.
    for (int column = 1; column < model->columnCount(); ++column) tree->hideColumn(column);
    tree->setHeaderHidden(true);
    tree->setRootIsDecorated(false);
    // A folder is renamed with the edit key or by clicking an item that is already selected.
    tree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    tree->setDragDropMode(QAbstractItemView::DragDrop);
    tree->setDefaultDropAction(Qt::MoveAction);
    tree->setDropIndicatorShown(true);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // The file-system root is the top item, opened at start.
    const QModelIndex top = model->index(QStringLiteral("/"));
    tree->expand(top);
    tree->setCurrentIndex(top);
    return tree;
}

// Only std::exception is caught; anything else passes on out of the handler.
void TfrmMain::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        dialogs_->Message(e.what(), plat::MessageKind::Error);
    }
}

void TfrmMain::FormCreate() {
    Delimiters.clear();
    try {
        // A successful load marks the pairs for writing back at exit.
        Delimiters = LoadDelimiters(files_.ConfigFile);
        saveDelimiters_ = true;
    } catch (const std::exception& e) {
        // The window opens all the same, with the built-in pairs: with none, a
        // compile run would turn every source into text that prints its own code.
        // A missing file is written with them at exit; an unreadable one is left
        // alone.
        Delimiters = DefaultDelimiters();
        std::error_code ec;
        // A missing file gives exists false with no error, so true: it is created at exit. An
        // existing but unreadable file gives false, and so does an error while checking, which
        // leaves the file alone.
        saveDelimiters_ = !std::filesystem::exists(files_.ConfigFile, ec) && !ec;
        dialogs_->Message(e.what(), plat::MessageKind::Error);
    }
}

void TfrmMain::FormDestroy() {
    // `destroyed_` makes a second call a no-op, so an explicit call followed by the destructor's
    // call saves only once.
    if (destroyed_) return;
    destroyed_ = true;
    if (!saveDelimiters_) return;
    try {
        SaveDelimiters(files_.ConfigFile, Delimiters);
    } catch (const std::exception& e) {
        dialogs_->Message(e.what(), plat::MessageKind::Error);
    }
}

void TfrmMain::SrcShellTreeViewFolderSelected(const QModelIndex& index) {
    // An invalid index, or one that is not a directory, leaves the edit unchanged.
    if (index.isValid() && srcModel_->isDir(index)) edSrcFolder->setText(srcModel_->filePath(index));
}

void TfrmMain::DestShellTreeViewFolderSelected(const QModelIndex& index) {
    if (index.isValid() && destModel_->isDir(index)) edDestFolder->setText(destModel_->filePath(index));
}

void TfrmMain::btnPHPExtensionsClick() {
    // The edit's text goes through the list dialog and is replaced by the returned text.
    edPHPExtensions->setText(ToQ(dialogs_->ListDialog(this, FromQ(edPHPExtensions->text()))));
}

void TfrmMain::mnuOptionsClick() {
    dialogs_->Options(this, Delimiters);
    // Set after every visit to Options, so the pairs are written at exit even when they are the
    // built-in ones that followed an unreadable file.
    saveDelimiters_ = true;
}

void TfrmMain::btnCompileClick() { Compile(); }

void TfrmMain::mnuCompileClick() { Compile(); }

void TfrmMain::mnuExitClick() { close(); }

void TfrmMain::mnuSrcCreateDirectoryClick() { CreateFolderInTree(SrcShellTreeView); }

void TfrmMain::mnuDestCreateDirectoryClick() { CreateFolderInTree(DestShellTreeView); }

void TfrmMain::CreateFolderInTree(QTreeView* tree) {
    // Both trees come from MakeTree, so the cast to QFileSystemModel holds for either one.
    auto* model = static_cast<QFileSystemModel*>(tree->model());
    const QModelIndex selected = tree->currentIndex();
    // Needs a current item that is selected and is a directory; otherwise nothing happens and no
    // name is asked for.
    if (!selected.isValid() || !tree->selectionModel()->isSelected(selected) || !model->isDir(selected)) return;
    const std::optional<std::string> name = dialogs_->InputBox(this, "Folder name", "Insert new folder name", "");
    // A cancelled box and an empty name both end without a message.
    if (!name || name->empty()) return;
    // For example, the selected "/home/u" and the name "new" give "/home/u/" followed by
    // ToNativePath("new").
    const std::string folder =
        plat::IncludeTrailingPathDelimiter(FromQ(model->filePath(selected))) + plat::ToNativePath(*name);
    if (!plat::ForceDirectories(folder)) {
        // `errno` is read right after ForceDirectories fails; the exception reaches Guarded, which
        // shows it in the error box.
        throw plat::EFilerError(
            plat::Format("Unable to create directory \"%s\". %s", {folder, plat::SysErrorMessage(errno)}));
    }
    // Opens the parent so that the new folder shows.
    tree->expand(selected);
}

void TfrmMain::Compile() {
    TCompileSettings settings;
    settings.SourceFolder = FromQ(edSrcFolder->text());
    settings.DestFolder = FromQ(edDestFolder->text());
    settings.Masks = FromQ(edPHPExtensions->text());
    settings.CopyOtherFiles = chkCopyOtherFiles->isChecked();
    settings.NormalizeOnly = chkNormalizeOnly->isChecked();
    settings.Delimiters = Delimiters;
    // The script key is read from the settings file on each run. If that read throws, Guarded
    // reports it before any progress is shown.
    settings.ScriptKey = LoadScriptKey(files_.SettingsFile);

    // The run holds the GUI thread; the bar is painted at once after each step.
    const auto progress = [this](std::size_t position, std::size_t max) {
        // Counts above INT32_MAX are clamped to fit the bar's int range. For example, max 0 gives
        // top 0, and the range becomes 0 to 1.
        const int top = static_cast<int>(std::min<std::size_t>(max, INT32_MAX));
        // A range of 0 to 0 would turn the bar into a busy indicator.
        Progress->setRange(0, std::max(top, 1));
        Progress->setValue(static_cast<int>(std::min<std::size_t>(position, INT32_MAX)));
        // The run holds the event loop, so repaint is used because a plain update would not be
        // painted until the run ends.
        Progress->repaint();
    };
    std::string log;
    // The lines are joined with "\n" between them, the form RunLog expects.
    const auto addLog = [&log](const std::string& line) {
        if (!log.empty()) log += "\n";
        log += line;
    };
    TCompileResult result;
    std::size_t skipped = 0;
    try {
        result = encoder::Compile(settings, progress, addLog, &skipped);
    } catch (const std::exception& e) {
        // On failure the bar is reset and any log lines gathered so far are shown before the error
        // box.
        Progress->setValue(0);
        if (!log.empty()) dialogs_->RunLog(this, log, plat::MessageKind::Warning);
        dialogs_->Message(e.what(), plat::MessageKind::Error);
        return;
    }
    Progress->setValue(0);
    // The files that were copied unencoded and the entries skipped, each with the reason.
    if (!log.empty()) dialogs_->RunLog(this, log, plat::MessageKind::Warning);
    // Only a Completed result is shown as information; every other result is a warning.
    dialogs_->Message(CompileResultText(result, skipped), result == TCompileResult::Completed
                                                                  ? plat::MessageKind::Information
                                                                  : plat::MessageKind::Warning);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // The base handler accepts the close event, so `onClosed_` runs unless an earlier handler
    // rejected it.
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && onClosed_) onClosed_();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
    // Enter that no control took presses the default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // animateClick emits `clicked`, so Enter runs Compile through Guarded just as a mouse
        // click does.
        btnCompile->animateClick();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

}  // namespace encoder
