#pragma once
// The encoder's main window: two folder trees for the source and destination
// folders, the file masks, the two options and the compile run with its progress.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QModelIndex>

#include "encoder/uEncLists.h"
#include "platform/MessageBox.h"

class QAction;
class QCheckBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeView;

namespace encoder {

inline constexpr std::string_view SEncoderTitle = "Zuvo Encoder";

// Everything modal the window opens; tests replace it so that nothing waits for a
// user.
class TEncoderDialogs {
public:
    virtual ~TEncoderDialogs() = default;
    // A box with one OK button, captioned with the program's title.
    virtual void Message(const std::string& text, plat::MessageKind kind);
    // The box with a compile run's log lines ("\n" between them), which scroll
    // inside it however many they are.
    virtual void RunLog(QWidget* parent, const std::string& lines, plat::MessageKind kind);
    // An input box; no value when it is cancelled.
    virtual std::optional<std::string> InputBox(QWidget* parent, const std::string& caption,
                                                const std::string& prompt, const std::string& value);
    // The list dialog on the masks (";" lists).
    virtual std::string ListDialog(QWidget* parent, const std::string& text);
    // The options dialog on the delimiter pairs.
    virtual void Options(QWidget* parent, TPHPDelimitersList& pairs);
};

struct TMainFiles {
    // config.ini with the delimiter pairs.
    std::string ConfigFile;
    // The encoder's settings file, read for the script key.
    std::string SettingsFile;
};
// The two files beside the program.
TMainFiles DefaultMainFiles();

class TfrmMain : public QMainWindow {
public:
    // Loads the delimiter pairs (FormCreate). `dialogs` null means the real ones.
    explicit TfrmMain(std::shared_ptr<TEncoderDialogs> dialogs = nullptr, TMainFiles files = DefaultMainFiles(),
                      QWidget* parent = nullptr);
    // Saves the delimiter pairs (FormDestroy).
    ~TfrmMain() override;

    // Called once the window has closed (the program ends its event loop there).
    void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }

    void FormCreate();
    void FormDestroy();
    void SrcShellTreeViewFolderSelected(const QModelIndex& index);
    void DestShellTreeViewFolderSelected(const QModelIndex& index);
    void btnPHPExtensionsClick();
    void mnuOptionsClick();
    void btnCompileClick();
    void mnuCompileClick();
    void mnuExitClick();
    void mnuSrcCreateDirectoryClick();
    void mnuDestCreateDirectoryClick();

    // The compile run on the window's settings, with its boxes.
    void Compile();
    // Asks for a name and creates that folder below the tree's selected folder.
    void CreateFolderInTree(QTreeView* tree);

    TPHPDelimitersList Delimiters;

    QLabel* lbSource;
    QLabel* lbDest;
    QTreeView* SrcShellTreeView;
    QTreeView* DestShellTreeView;
    QLineEdit* edSrcFolder;
    QLineEdit* edDestFolder;
    QLabel* lbPHPExtensions;
    QLineEdit* edPHPExtensions;
    QPushButton* btnPHPExtensions;
    QCheckBox* chkCopyOtherFiles;
    QCheckBox* chkNormalizeOnly;
    QProgressBar* Progress;
    QPushButton* btnCompile;
    QMenu* mnuFile;
    QAction* mnuOptions;
    QAction* mnuCompile;
    QAction* mnuExit;
    QMenu* SrcPopupMenu;
    QMenu* DestPopupMenu;
    QAction* mnuSrcCreateDirectory;
    QAction* mnuDestCreateDirectory;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTreeView* MakeTree(QFileSystemModel*& model);
    // Runs a handler; an error ends in the error box and the window stays open.
    void Guarded(const std::function<void()>& handler);

    std::shared_ptr<TEncoderDialogs> dialogs_;
    TMainFiles files_;
    QFileSystemModel* srcModel_ = nullptr;
    QFileSystemModel* destModel_ = nullptr;
    // Whether the pairs came from config.ini (or the user set them): only then are
    // they written back, so an unreadable file is never replaced by other pairs.
    bool saveDelimiters_ = false;
    bool destroyed_ = false;
    std::function<void()> onClosed_;
};

}  // namespace encoder
