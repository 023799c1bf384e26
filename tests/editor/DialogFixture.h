#pragma once
// The settings dialog driven without a screen: a fixture that opens the dialog
// with every modal dialog replaced, and helpers that act as the user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "editor/uAbout.h"
#include "editor/uButtonPages.h"
#include "editor/uHelp.h"
#include "editor/uMain.h"
#include "platform/gui/GuiThread.h"
#include "tests/common/TempDir.h"

using editor::TfrmMain;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string Text(const QLineEdit* e) { return e->text().toStdString(); }

// Brings the page that holds `widget` to the front, as a click on its tab would.
inline void ShowPageOf(QWidget* widget) {
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget())
        if (auto* pages = dynamic_cast<editor::TButtonPages*>(w))
            for (int i = 0; i < pages->Count(); ++i)
                if (pages->Page(i)->isAncestorOf(widget)) pages->SetCurrentIndex(i);
    QCoreApplication::processEvents();
}

// A mouse click on a row of a list box, with its press and release.
inline void ClickRow(QListWidget* list, int row) {
    ShowPageOf(list);
    list->scrollToItem(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// A mouse click on a push button of the dialog, found by its name.
inline void ClickButton(QWidget* form, const char* name) {
    auto* button = form->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    ShowPageOf(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

// The about windows that the dialog owns (the class has no meta-object of its own).
inline std::vector<editor::TAboutBox*> AboutBoxes(const QWidget* owner) {
    std::vector<editor::TAboutBox*> boxes;
    for (QWidget* w : owner->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (auto* box = dynamic_cast<editor::TAboutBox*>(w)) boxes.push_back(box);
    return boxes;
}

// Stands in for every modal dialog: answers come from queues, boxes are recorded.
class FakeDialogs : public editor::TEditorDialogs {
public:
    std::optional<std::string> OpenFileName(QWidget*) override {
        ++opens;
        return Next(openAnswers);
    }
    std::optional<std::string> SaveFileName(QWidget*, bool saveAs) override {
        saves.push_back(saveAs);
        return Next(saveAnswers);
    }
    std::string ListDialog(QWidget*, const std::string& text) override {
        listTexts.push_back(text);
        return listAnswer ? listAnswer(text) : text;
    }
    void Message(const std::string& text, plat::MessageKind kind) override { messages.push_back({text, kind}); }

    std::deque<std::optional<std::string>> openAnswers, saveAnswers;
    std::function<std::string(const std::string&)> listAnswer;
    int opens = 0;
    std::vector<bool> saves;
    std::vector<std::string> listTexts;
    std::vector<std::pair<std::string, plat::MessageKind>> messages;

private:
    static std::optional<std::string> Next(std::deque<std::optional<std::string>>& q) {
        if (q.empty()) return std::nullopt;
        auto v = q.front();
        q.pop_front();
        return v;
    }
};

class Dialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "editor_gui_tests";
        static char* argv[] = {name, nullptr};
        plat::gui::InitApplication(argc, argv, "Zuvo Paramirax");
    }

    void SetUp() override {
        dialogs = std::make_shared<FakeDialogs>();
        form = std::make_unique<TfrmMain>(dialogs);
        form->show();
    }
    void TearDown() override {
        form.reset();
        QCoreApplication::processEvents();
    }

    // Opens a file through File > Open.
    void Open(const std::string& path) {
        dialogs->openAnswers.push_back(path);
        form->actFileOpen->trigger();
    }
    // Saves through File > Save As.
    void SaveAs(const std::string& path) {
        dialogs->saveAnswers.push_back(path);
        form->actFileSaveAs->trigger();
    }
    std::string Saved(const std::string& path) {
        SaveAs(path);
        return ReadFile(path);
    }
    // The value of a key as written (in CR LF or LF lines).
    static std::string Key(const std::string& text, const std::string& section, const std::string& key) {
        std::istringstream in(text);
        std::string line;
        bool inSection = false, found = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == '[') {
                inSection = line == "[" + section + "]";
                found = found || inSection;
            } else if (inSection && line.rfind(key + "=", 0) == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return found ? "<no key>" : "<no section>";
    }

    TempDir dir;
    std::shared_ptr<FakeDialogs> dialogs;
    std::unique_ptr<TfrmMain> form;
};
