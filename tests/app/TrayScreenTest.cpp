// The tray menu's "Show Home Page" on a real X display: an opener that fails
// after its first second brings up the start-error box. Runs under Xvfb; with
// ZUVO_SCREENSHOT set, the screen with the box is saved there as a PNG.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"
#include "server/app/uMain.h"
#include "server/app/uWindowsService.h"
#include "server/util/uZuvoShell.h"

using namespace zuvo;
namespace fs = std::filesystem;

TEST(TrayOnScreen, FailingOpenerShowsTheStartErrorBox) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tray_screen_tests";
    static char* argv[] = {name, nullptr};
    plat::gui::InitApplication(argc, argv, "ZuvoTest");
    plat::gui::InstallQtMessageBox();

    char tmpl[] = "/tmp/zuvo-tray-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nsleep 1.5\nexit 4\n";
    chmod((dir + "/xdg-open").c_str(), 0700);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

    TfrmZuvo form{"/nonexistent/http.ini"};
    TZuvoWindows windows(true);
    form.Settings.MainShowIcon = true;
    form.Settings.BrowserPath = "";
    form.Settings.BrowserUrl = "http://127.0.0.1:1/index.php";
    windows.SetUpTray(form);

    // Takes the box when it shows: its text, a picture of the screen, OK.
    QString title, text;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || !text.isEmpty()) continue;
            QTest::qWait(200);  // painted
            title = box->windowTitle();
            text = box->text();
            if (const char* shot = getenv("ZUVO_SCREENSHOT"))
                QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(shot), "PNG");
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
    });
    watch.start(50);
    windows.mnuPopShowHomePage->trigger();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(text.isEmpty());  // the opener was still running after its first second
    QElapsedTimer t;
    t.start();
    while (text.isEmpty() && t.elapsed() < 60000) QTest::qWait(50);
    watch.stop();
    fs::remove_all(dir);

    EXPECT_EQ(title.toStdString(), "Error");
    EXPECT_EQ(text.toStdString(), "WARNING! An arror occurred strating the default browser with url "
                                  "http://127.0.0.1:1/index.php.\r\n" +
                                      ShellExecuteErrorText(plat::kNoAssociationCode));
}
