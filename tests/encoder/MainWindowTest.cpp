// The encoder window on a small site in a temporary folder, with a fake dialog
// service: the compile run from the window's controls, its boxes and progress,
// the folder trees, the masks and options dialogs and config.ini.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include "encoder/uMain.h"
#include "encoder/uNormalizer.h"
#include "encoder/uCompile.h"
#include "encoder/uUtily.h"
#include "scriptcrypt/ScriptKey.h"
#include "scriptcrypt/uScriptFile.h"
#include "GuiApp.h"
#include "tests/common/TempDir.h"

using namespace encoder;
namespace fs = std::filesystem;

namespace {

// One recorded dialog call. Comparison uses the defaulted ==, so an expected list must match the
// text, kind and run-log flag of every box, in order.
struct Box {
    std::string text;
    plat::MessageKind kind;
    bool runLog = false;  // the scrolling box of a run's log lines
    bool operator==(const Box&) const = default;
};

// Stands in for the window's dialog service. Boxes and questions are recorded instead of shown,
// and each question returns the answer a test stored beforehand, so a run finishes with no user.
class FakeDialogs : public TEncoderDialogs {
public:
    // Plain message boxes keep runLog false, which is how a test tells them apart from a run's log
    // box.
    void Message(const std::string& text, plat::MessageKind kind) override { boxes.push_back({text, kind}); }
    void RunLog(QWidget*, const std::string& lines, plat::MessageKind kind) override {
        boxes.push_back({lines, kind, true});
    }
    // Records each question as caption, prompt and value joined by "|"; the new-folder question,
    // for example, becomes "Folder name|Insert new folder name|". It returns the stored answer,
    // and nullopt plays a cancelled box.
    std::optional<std::string> InputBox(QWidget*, const std::string& caption, const std::string& prompt,
                                        const std::string& value) override {
        asked.push_back(caption + "|" + prompt + "|" + value);
        return answer;
    }
    // Keeps the text the window passed in listGot and hands back listAnswer as the edited list.
    std::string ListDialog(QWidget*, const std::string& text) override {
        listGot = text;
        return listAnswer;
    }
    // Overwrites the window's pairs with optionsAnswer, as if the user had edited them and
    // accepted.
    void Options(QWidget*, TPHPDelimitersList& pairs) override { pairs = optionsAnswer; }

    std::vector<Box> boxes;
    std::vector<std::string> asked;
    // Left empty until a test sets it, so an unset answer acts as a cancel.
    std::optional<std::string> answer;
    std::string listGot, listAnswer;
    TPHPDelimitersList optionsAnswer;
};

// Creates missing parent folders first, so one call can place a file anywhere below the site.
void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    StringToFile(path.string(), text);
}

std::string Read(const fs::path& path) { return FileToString(path.string()); }

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }

    // The site holds a page with HTML around its code, a 9-byte binary GIF whose length is given
    // so the zero byte stays, and a .php3 in a subfolder. config.ini gets the built-in pairs so a
    // new window starts with no error box.
    void SetUp() override {
        Put(src / "a.php", "<b>$a</b><?php echo 1 ?>");
        Put(src / "img" / "b.gif", std::string("GIF89a\0\x01\xff", 9));
        Put(src / "inc" / "c.php3", "<?= 2 ?>");
        fs::create_directories(dest);
        files = {(tmp.path() / "config.ini").string(), (tmp.path() / "ZuvoEncoder.ini").string()};
        SaveDelimiters(files.ConfigFile, DefaultDelimiters());
    }

    // Each call makes a new window that shares the same fake and its recorded boxes. The folder
    // edits are then pointed at the site and the output folder, so a run can start at once.
    std::unique_ptr<TfrmMain> Window() {
        auto form = std::make_unique<TfrmMain>(dialogs, files);
        form->edSrcFolder->setText(QString::fromStdString(src.string()));
        form->edDestFolder->setText(QString::fromStdString(dest.string()));
        return form;
    }

    // The expected output for a source: normalized with the built-in pairs, then written encoded
    // with the given key.
    std::string Encoded(const std::string& source, const std::string& key) const {
        return scriptcrypt::WriteEncodedScript(NormalizeScript(source, DefaultDelimiters()), key);
    }

    TempDir tmp;
    fs::path src = tmp.path() / "site";
    fs::path dest = tmp.path() / "out";
    TMainFiles files;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
};

// The only box a run ends with when nothing was skipped.
const Box Completed{"Compilation completed!", plat::MessageKind::Information};

}  // namespace

TEST_F(MainWindowTest, ControlsAtStart) {
    auto form = Window();
    EXPECT_EQ(form->windowTitle().toStdString(), "Zuvo Encoder");
    EXPECT_EQ(form->edPHPExtensions->text().toStdString(), "*.php;*.php3;*.php4");
    EXPECT_TRUE(form->chkCopyOtherFiles->isChecked());
    EXPECT_FALSE(form->chkNormalizeOnly->isChecked());
    EXPECT_EQ(form->chkNormalizeOnly->text().toStdString(), "Normalize only (for testing purpose)");
    EXPECT_EQ(form->btnCompile->text().toStdString(), "Compile");
    EXPECT_EQ(form->Delimiters.size(), DefaultDelimiters().size());
    EXPECT_TRUE(dialogs->boxes.empty());
}

// With config.ini removed, the window shows one error box naming it and falls back to the built-in
// pairs. The inner block destroys the window, so its save at exit has run before the file is read.
TEST_F(MainWindowTest, MissingConfigShowsItsErrorAndUsesTheBuiltInPairs) {
    fs::remove(files.ConfigFile);
    {
        auto form = Window();
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, plat::MessageKind::Error);
        EXPECT_NE(dialogs->boxes[0].text.find("config.ini"), std::string::npos);
        ASSERT_EQ(form->Delimiters.size(), DefaultDelimiters().size());
        EXPECT_EQ(form->Delimiters[1].BeginDelimiter, "<?=");
    }
    // Written at exit, so the next start finds it.
    EXPECT_EQ(Read(files.ConfigFile),
              "<?php####ZUVOENCODER####?>\r\n<?=####ZUVOENCODER####?>\r\n<?####ZUVOENCODER####?>\r\n");
    // Boxes are cleared so the second start is checked on its own: the file written at exit loads
    // with no error.
    dialogs->boxes.clear();
    auto again = Window();
    EXPECT_TRUE(dialogs->boxes.empty());
}

// A source using __halt_compiler() is copied byte for byte and listed as not encoded in the
// run-log box, ahead of the completed box. The other sources are still encoded.
TEST_F(MainWindowTest, SourcesCopiedUnencodedAreListedAfterTheRun) {
    const std::string halting = "<?php echo fread(fopen(__FILE__, 'r'), 9); __halt_compiler();data";
    Put(src / "halt.php", halting);
    auto form = Window();
    form->Compile();
    const std::vector<Box> want = {
        {NotEncodedText((src / "halt.php").string(), std::string(SHaltCompiler)), plat::MessageKind::Warning, true},
        Completed,
    };
    EXPECT_EQ(dialogs->boxes, want);
    EXPECT_EQ(Read(dest / "halt.php"), halting);
    EXPECT_EQ(Read(dest / "a.php"), Encoded("<b>$a</b><?php echo 1 ?>", std::string(scriptcrypt::DefaultScriptKey())));
}

// Two links to a missing target go into one run-log box, joined by a newline. The final box
// becomes a warning that counts them.
TEST_F(MainWindowTest, SkippedEntriesAreListedAndCounted) {
    fs::create_symlink(tmp.path() / "nowhere", src / "dangling");
    fs::create_symlink(tmp.path() / "nowhere", src / "dangling2");
    auto form = Window();
    form->Compile();
    const std::vector<Box> want = {
        {SkippedText((src / "dangling").string(), "a link that leads nowhere") + "\n" +
             SkippedText((src / "dangling2").string(), "a link that leads nowhere"),
         plat::MessageKind::Warning, true},
        {"Compilation completed, 2 entries skipped!", plat::MessageKind::Warning},
    };
    EXPECT_EQ(dialogs->boxes, want);
}

// Clicking btnCompile does the same run as calling Compile() directly.
TEST_F(MainWindowTest, CompileFromTheWindow) {
    auto form = Window();
    QTest::mouseClick(form->btnCompile, Qt::LeftButton);
    ASSERT_EQ(dialogs->boxes, std::vector<Box>{Completed});
    const std::string key(scriptcrypt::DefaultScriptKey());
    EXPECT_EQ(Read(dest / "a.php"), Encoded("<b>$a</b><?php echo 1 ?>", key));
    EXPECT_EQ(Read(dest / "inc" / "c.php3"), Encoded("<?= 2 ?>", key));
    EXPECT_EQ(Read(dest / "img" / "b.gif"), Read(src / "img" / "b.gif"));
    // The bar counted the two sources and went back to 0.
    EXPECT_EQ(form->Progress->maximum(), 2);
    EXPECT_EQ(form->Progress->value(), 0);

    // "Copy other files" off, "Normalize only" on, through the menu item.
    fs::remove_all(dest);
    fs::create_directories(dest);
    form->chkCopyOtherFiles->setChecked(false);
    form->chkNormalizeOnly->setChecked(true);
    form->mnuCompile->trigger();
    EXPECT_EQ(dialogs->boxes.back(), Completed);
    EXPECT_FALSE(fs::exists(dest / "img"));
    // Normalize only gives what EncodeScript returns with its flag on and an empty key.
    EXPECT_EQ(Read(dest / "inc" / "c.php3"), EncodeScript("<?= 2 ?>", DefaultDelimiters(), true, ""));
}

TEST_F(MainWindowTest, ScriptKeyFromTheSettingsFile) {
    const std::string key = "another key of forty-eight characters, not built";
    // The settings file is written in INI form under the Encoder section. The run must encode with
    // this key rather than the built-in one.
    std::ofstream(files.SettingsFile) << "[Encoder]\r\nScriptKey=" << key << "\r\n";
    auto form = Window();
    form->Compile();
    EXPECT_EQ(dialogs->boxes.back(), Completed);
    EXPECT_EQ(Read(dest / "a.php"), Encoded("<b>$a</b><?php echo 1 ?>", key));
    // The key shows in no box.
    for (const auto& box : dialogs->boxes) EXPECT_EQ(box.text.find(key.substr(0, 16)), std::string::npos);
}

// Each bad folder pair must give exactly one warning box and no run: a missing source, a missing
// destination, or a destination inside the source.
TEST_F(MainWindowTest, FolderChecksAndErrors) {
    struct Case {
        std::string src, dest;
        Box want;
    } cases[] = {
        {(tmp.path() / "missing").string(), dest.string(),
         {"Source folder doesn't exists!", plat::MessageKind::Warning}},
        {src.string(), (tmp.path() / "missing").string(),
         {"Destination folder doesn't exists!", plat::MessageKind::Warning}},
        {src.string(), (src / "inc").string(),
         {"Source and destination folders must not be the same or inside each other!", plat::MessageKind::Warning}},
    };
    for (const auto& c : cases) {
        auto form = Window();
        form->edSrcFolder->setText(QString::fromStdString(c.src));
        form->edDestFolder->setText(QString::fromStdString(c.dest));
        // Cleared after the window starts, so only the boxes of Compile() are compared.
        dialogs->boxes.clear();
        form->Compile();
        EXPECT_EQ(dialogs->boxes, std::vector<Box>{c.want}) << c.want.text;
    }
    // None of the refused runs wrote anything, neither into dest nor into the nested inc folder.
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_FALSE(fs::exists(src / "inc" / "a.php"));

    // A destination that cannot be written ends the run with the error box only.
    fs::create_directories(dest / "a.php");
    auto form = Window();
    dialogs->boxes.clear();
    form->Compile();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, plat::MessageKind::Error);
    EXPECT_EQ(form->Progress->value(), 0);
}

TEST_F(MainWindowTest, MasksAndOptionsDialogs) {
    auto form = Window();
    dialogs->listAnswer = "*.inc;*.php";
    // The button passes the edit's current text to the list dialog and puts the answer back into
    // the edit.
    QTest::mouseClick(form->btnPHPExtensions, Qt::LeftButton);
    EXPECT_EQ(dialogs->listGot, "*.php;*.php3;*.php4");
    EXPECT_EQ(form->edPHPExtensions->text().toStdString(), "*.inc;*.php");

    // The compile run takes the masks from the edit.
    Put(src / "lib" / "d.inc", "<?php d(); ?>");
    form->Compile();
    EXPECT_EQ(dialogs->boxes.back(), Completed);
    EXPECT_EQ(Read(dest / "lib" / "d.inc"), Encoded("<?php d(); ?>", std::string(scriptcrypt::DefaultScriptKey())));
    // c.php3 no longer matches a mask, and "Copy other files" is on by default, so it is copied
    // unchanged.
    EXPECT_EQ(Read(dest / "inc" / "c.php3"), "<?= 2 ?>");  // no mask now: a plain copy

    // Options change the pairs; closing the window writes them to config.ini.
    dialogs->optionsAnswer = {{"<%", "%>"}};
    form->mnuOptions->trigger();
    EXPECT_EQ(form->Delimiters.size(), 1u);
    // mnuExit must close the window and fire the closed callback. The file is read only after
    // form.reset() destroys the window.
    bool closed = false;
    form->SetOnClosed([&] { closed = true; });
    form->mnuExit->trigger();
    EXPECT_TRUE(closed);
    form.reset();
    EXPECT_EQ(Read(files.ConfigFile), "<%####ZUVOENCODER####%>\r\n");
    auto again = Window();
    ASSERT_EQ(again->Delimiters.size(), 1u);
    EXPECT_EQ(again->Delimiters[0].BeginDelimiter, "<%");
}

// With a folder where config.ini should be, loading gives one error box and the built-in pairs.
// Destroying the window tries no save, so no second box appears and the folder is left in place.
TEST_F(MainWindowTest, UnreadableConfigIsNotOverwritten) {
    fs::remove(files.ConfigFile);
    fs::create_directories(files.ConfigFile);  // a folder where the file should be
    {
        auto form = Window();
        ASSERT_EQ(dialogs->boxes.size(), 1u);
        EXPECT_EQ(dialogs->boxes[0].kind, plat::MessageKind::Error);
        EXPECT_EQ(form->Delimiters.size(), DefaultDelimiters().size());
    }
    EXPECT_EQ(dialogs->boxes.size(), 1u);  // nothing tried at close
    EXPECT_TRUE(fs::is_directory(files.ConfigFile));
}

TEST_F(MainWindowTest, TreesAndNewFolders) {
    auto form = Window();
    // The tree's model is cast to QFileSystemModel so a path can be turned into an index to
    // select.
    auto* model = static_cast<QFileSystemModel*>(form->DestShellTreeView->model());
    const QModelIndex site = model->index(QString::fromStdString(tmp.path().string()));
    ASSERT_TRUE(site.isValid());
    form->DestShellTreeView->setCurrentIndex(site);
    EXPECT_EQ(form->edDestFolder->text().toStdString(), tmp.path().string());
    EXPECT_EQ(form->edSrcFolder->text().toStdString(), src.string());  // the other tree's edit stays

    auto* srcModel = static_cast<QFileSystemModel*>(form->SrcShellTreeView->model());
    form->SrcShellTreeView->setCurrentIndex(srcModel->index(QString::fromStdString(src.string())));
    EXPECT_EQ(form->edSrcFolder->text().toStdString(), src.string());

    // Cancelled or empty answers create nothing; a "\" in the name nests folders.
    const auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    dialogs->answer = std::nullopt;
    form->mnuDestCreateDirectory->trigger();
    dialogs->answer = "";
    form->mnuDestCreateDirectory->trigger();
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before);
    EXPECT_EQ(dialogs->asked.front(), "Folder name|Insert new folder name|");
    // The backslash nests folders, so this answer makes two levels.
    dialogs->answer = "new folder\\sub";
    form->mnuDestCreateDirectory->trigger();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "new folder" / "sub"));
    EXPECT_TRUE(dialogs->boxes.empty());

    // Below a file nothing can be made: the error box says so.
    Put(tmp.path() / "plain", "x");
    dialogs->answer = "plain/x";
    form->mnuDestCreateDirectory->trigger();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, plat::MessageKind::Error);
}
