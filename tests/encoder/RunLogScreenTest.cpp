// The end of a compile run on a real X display: a site with 150 links that lead
// nowhere gives a log box that fits the screen, lines scrolling inside it, and
// its OK button leads on to the run's result. Runs under Xvfb; with
// ZUVO_SCREENSHOT set, the screen with the log box is saved there as a PNG.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "encoder/uEncLists.h"
#include "encoder/uMain.h"
#include "encoder/uRunLog.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"
#include "tests/common/TempDir.h"
#include "tests/common/WaitFor.h"

using namespace encoder;
namespace fs = std::filesystem;

TEST(RunLogOnScreen, ManySkippedEntriesFitTheScreen) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "encoder_screen_tests";
    static char* argv[] = {name, nullptr};
    plat::gui::InitApplication(argc, argv, "Zuvo Encoder");
    plat::gui::InstallQtMessageBox();

    TempDir tmp;
    const fs::path src = tmp.path() / "site", dest = tmp.path() / "out";
    fs::create_directories(src / "vendor" / "package" / "fixtures");
    fs::create_directories(dest);
    for (int i = 0; i < 150; ++i)
        fs::create_symlink(tmp.path() / "gone", src / "vendor" / "package" / "fixtures" / ("link-" + std::to_string(i)));
    SaveDelimiters((tmp.path() / "config.ini").string(), DefaultDelimiters());

    TfrmMain form(nullptr, {(tmp.path() / "config.ini").string(), (tmp.path() / "ZuvoEncoder.ini").string()});
    form.edSrcFolder->setText(QString::fromStdString(src.string()));
    form.edDestFolder->setText(QString::fromStdString(dest.string()));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // Takes each box as it shows: the log box's place on the screen and a picture
    // of it, then the result box's text; OK on both.
    QRect area, logFrame, okPlace;
    int lines = 0, scrollMax = 0;
    QString result;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            if (auto* log = dynamic_cast<TfrmRunLog*>(w); log && lines == 0) {
                QTest::qWait(300);  // painted
                area = log->screen()->availableGeometry();
                logFrame = log->frameGeometry();
                okPlace = QRect(log->btnOK->mapToGlobal(QPoint(0, 0)), log->btnOK->size());
                lines = log->memLines->document()->blockCount();
                scrollMax = log->memLines->verticalScrollBar()->maximum();
                if (const char* shot = getenv("ZUVO_SCREENSHOT"))
                    log->screen()->grabWindow(0).save(QString::fromLocal8Bit(shot), "PNG");
                QTest::mouseClick(log->btnOK, Qt::LeftButton);
            } else if (auto* box = qobject_cast<QMessageBox*>(w); box && result.isEmpty()) {
                result = box->text();
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            }
        }
    });
    watch.start(50);
    QTimer::singleShot(0, &form, [&] { form.btnCompile->click(); });
    QElapsedTimer t;
    t.start();
    while (result.isEmpty() && t.elapsed() < std::chrono::milliseconds(kLongWait).count()) QTest::qWait(50);
    watch.stop();

    EXPECT_EQ(result.toStdString(), "Compilation completed, 150 entries skipped!");
    EXPECT_EQ(lines, 150);
    EXPECT_GT(scrollMax, 0);
    EXPECT_TRUE(area.contains(logFrame)) << "box " << logFrame.width() << "x" << logFrame.height() << " on "
                                         << area.width() << "x" << area.height();
    EXPECT_TRUE(area.contains(okPlace));
    EXPECT_TRUE(logFrame.contains(okPlace));
}
