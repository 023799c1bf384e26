// The box with a compile run's log lines, headless: whatever the lines, it fits
// the screen's free area with its OK button in view, and the lines scroll.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "encoder/uCompile.h"
#include "encoder/uRunLog.h"
#include "GuiApp.h"
#include "platform/MessageBox.h"

using namespace encoder;

namespace {

// Each test builds real widgets, so the GUI application must exist before any of them.
class RunLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }
};

// `count` lines naming dangling links in a deep tree.
std::string SkippedLines(int count, const std::string& folder) {
    // Lines are joined by "\n" with none after the last, so the text matches the log box's plain
    // text exactly; a count of 0 gives an empty string.
    std::string lines;
    for (int i = 0; i < count; ++i) {
        if (i > 0) lines += "\n";
        lines += SkippedText(folder + "/link-" + std::to_string(i), "a link that leads nowhere");
    }
    return lines;
}

bool Inside(const QRect& area, const QWidget* w) {
    // Maps the widget's top-left corner to screen coordinates and tests that its whole rectangle
    // lies inside area.
    return area.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
}

}  // namespace

TEST_F(RunLogTest, FitsTheScreenWhateverTheLines) {
    const struct {
        const char* name;
        std::string lines;
        // Whether the log's vertical and horizontal scroll bars are expected to have room to move.
        bool scrollsDown, scrollsSideways;
    } cases[] = {
        {"one line", SkippedLines(1, "/srv/site"), false, false},
        {"150 lines", SkippedLines(150, "/srv/site/vendor/links"), true, false},
        {"a line wider than the screen", SkippedText("/srv/" + std::string(600, 'x'), "a link that leads nowhere"),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmRunLog box(c.lines, plat::MessageKind::Warning);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        // The available geometry leaves out panels, so fitting it keeps the frame clear of them.
        const QRect area = box.screen()->availableGeometry();
        EXPECT_TRUE(area.contains(box.frameGeometry())) << box.frameGeometry().height() << " > " << area.height();
        EXPECT_TRUE(box.btnOK->isVisible());
        EXPECT_TRUE(Inside(area, box.btnOK));
        // The OK button must lie inside the box itself as well as on the screen.
        EXPECT_TRUE(Inside(QRect(box.mapToGlobal(QPoint(0, 0)), box.size()), box.btnOK));
        EXPECT_EQ(box.memLines->toPlainText().toStdString(), c.lines);
        // A scroll bar maximum above 0 means the text is taller than the view: 150 lines scroll,
        // one line does not.
        EXPECT_EQ(box.memLines->verticalScrollBar()->maximum() > 0, c.scrollsDown);
        // A 600-character path is wider than the view, so the sideways bar must move.
        EXPECT_EQ(box.memLines->horizontalScrollBar()->maximum() > 0, c.scrollsSideways);
        EXPECT_EQ(box.windowTitle().toStdString(), "Zuvo Encoder");

        // Enter presses OK.
        QTest::keyClick(&box, Qt::Key_Return);
        // The Return key closes the box with Accepted, as a press of OK would.
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.result(), QDialog::Accepted);
    }
}

TEST_F(RunLogTest, WithoutADisplayTheLinesGoToTheMessageSink) {
    struct Recorder : plat::MessageBoxSink {
        void Show(const std::string& text, const std::string& caption, plat::MessageKind kind) override {
            // Records caption, text and kind as one string per message shown.
            shown.push_back(caption + "|" + text + "|" + std::to_string(static_cast<int>(kind)));
        }
        std::vector<std::string> shown;
    };
    auto sink = std::make_shared<Recorder>();
    plat::SetMessageBoxSink(sink);
    ShowRunLog("a\nb", plat::MessageKind::Warning);  // returns at once: no one to press OK
    // The sink is removed at once so later tests do not write into this recorder.
    plat::SetMessageBoxSink(nullptr);
    // Exactly one message is expected, with the program's name as its caption and the lines
    // unchanged.
    EXPECT_EQ(sink->shown, std::vector<std::string>{"Zuvo Encoder|a\nb|" +
                                                    std::to_string(static_cast<int>(plat::MessageKind::Warning))});
}
