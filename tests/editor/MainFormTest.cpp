// The settings dialog driven without a screen: transfer between the model and
// the controls, the File menu, the window's layout, enable rules, previews, the
// list buttons and the grid.
#include <QToolTip>

#include "tests/editor/DialogFixture.h"

// Fontconfig keeps caches for the life of the process, which LeakSanitizer
// would report at exit; they are not the dialog's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// A freshly built form, with no file opened, must show the thirteen main tabs in this order, have
// the first main tab and the first database tab selected, and leave the model unnamed.
TEST_F(Dialog, StartsWithANewUnnamedFileOnTheFirstPages) {
    EXPECT_EQ(form->windowTitle().toStdString(), "Zuvo Paramirax");
    const char* tabs[] = {"Main", "Web Server", "ASP Classic", "ASP.Net Server", "SMTP Server", "Databases", "CGI",
                          "ISAPI", "API", "External Software", "Directories", "Cron", "Warnings"};
    // Asserted first so the loop below never reads past the thirteen titles in the array when the
    // page count differs.
    ASSERT_EQ(form->pcMain->Count(), 13);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(form->pcMain->PageTitle(i).toStdString(), tabs[i]);
    EXPECT_EQ(form->pcMain->CurrentIndex(), 0);
    EXPECT_EQ(form->pcDatabase->currentIndex(), 0);
    EXPECT_EQ(form->pcDatabase->tabText(0).toStdString(), "MySQL");
    EXPECT_EQ(form->Ini().FileName, "");
    EXPECT_EQ(Text(form->edProjectID), "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2");
    // Initial values come from the model into the controls, so each of these checks both the
    // model's value and its transfer.
    EXPECT_EQ(form->edtWebServerPort->value(), 8080);
    EXPECT_EQ(form->edShutdownTimeout->value(), 120);  // seconds
    EXPECT_EQ(form->memCronCommands->toPlainText().toStdString(), "0 0 * * * GET http://127.0.0.1:8080/midnight.php");
    // The password field hides what is typed; the preview and the file tests below show where it
    // goes from there.
    EXPECT_EQ(form->edMySQLPassword->echoMode(), QLineEdit::Password);
}

// The window keeps its size on every page, and each page shows all of its
// controls inside it, with nothing to scroll.
TEST_F(Dialog, EveryPageFitsTheWindowWithoutScrolling) {
    TfrmMain& f = *form;
    // EXPECT rather than ASSERT, so that a page that grows the window is reported and the other
    // pages are still checked.
    auto sizeIs = [&](int width, int height) {
        EXPECT_EQ(f.width(), width);
        EXPECT_EQ(f.height(), height);
    };
    // The window's size before any page is shown; every page below must leave it exactly as it is.
    sizeIs(567, 642);
    EXPECT_TRUE(f.findChildren<QScrollArea*>().isEmpty());
    // The SMTP page at its tallest: both of its groups shown.
    f.chkSMTPStart->setChecked(true);
    // Set before the loop, so that the SMTP page is measured with the most controls it can show.
    f.cmbSMTPSendType->setCurrentIndex(1);
    f.pcSMTPServerType->SetCurrentIndex(1);

    // processEvents lets pending layout requests run before anything is measured. isVisibleTo is
    // judged relative to the page, so a page can be checked even when it is not shown. Windows
    // such as popups are skipped because they are not placed inside the page.
    auto check = [&](QWidget* page, const QString& title) {
        SCOPED_TRACE(title.toStdString());
        QCoreApplication::processEvents();
        sizeIs(567, 642);
        const QSize need = page->minimumSizeHint();
        EXPECT_LE(need.width(), page->width());
        EXPECT_LE(need.height(), page->height());
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(page) || w->isWindow()) continue;
            const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
            EXPECT_TRUE(page->rect().contains(r)) << w->objectName().toStdString() << " at " << r.x() << "," << r.y()
                                                  << " " << r.width() << "x" << r.height();
        }
    };
    // The database page is itself a tab widget; instead of checking it as one page, each of its
    // tabs is made current and checked on its own.
    for (int i = 0; i < f.pcMain->Count(); ++i) {
        f.pcMain->SetCurrentIndex(i);
        if (f.pcMain->Page(i) != f.pcDatabase) {
            check(f.pcMain->Page(i), f.pcMain->PageTitle(i));
            continue;
        }
        for (int d = 0; d < f.pcDatabase->count(); ++d) {
            f.pcDatabase->setCurrentIndex(d);
            check(f.pcDatabase->currentWidget(), f.pcDatabase->tabText(d));
        }
    }

    // "IP:" stands on the port's row, right of the port.
    f.pcMain->SetCurrentIndex(1);
    // Lets the web server page lay out its rows before the two edits' positions are mapped into
    // window coordinates.
    QCoreApplication::processEvents();
    const QRect port(f.edtWebServerPort->mapTo(&f, QPoint(0, 0)), f.edtWebServerPort->size());
    const QRect ip(f.edtWebServerIP->mapTo(&f, QPoint(0, 0)), f.edtWebServerIP->size());
    // The IP edit's vertical span contains the port edit's centre, which puts both on one row.
    EXPECT_TRUE(ip.top() <= port.center().y() && port.center().y() <= ip.bottom());
    EXPECT_GT(ip.left(), port.right());
}

TEST_F(Dialog, SaveAsksForANameUntilItHasOne) {
    const std::string path = dir / "http.ini";
    // No answer is queued, so the fake save dialog cancels; dialogs->saves gets one entry for each
    // dialog shown.
    form->actFileSave->trigger();  // cancelled
    EXPECT_EQ(dialogs->saves, std::vector<bool>{false});
    EXPECT_EQ(form->Ini().FileName, "");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A queued answer is taken by the next save dialog.
    dialogs->saveAnswers.push_back(path);
    form->actFileSave->trigger();
    // A second dialog was shown, since the file still had no name when Save was pressed.
    EXPECT_EQ(dialogs->saves.size(), 2u);
    EXPECT_EQ(form->Ini().FileName, path);
    ASSERT_TRUE(std::filesystem::exists(path));

    form->edHint->setText("changed");
    form->actFileSave->trigger();  // no dialog now
    EXPECT_EQ(dialogs->saves.size(), 2u);
    // Save copied the edited hint from its control into the model before writing.
    EXPECT_EQ(Key(ReadFile(path), "Main", "Hint"), "changed");

    // After Save As, later saves go to the new name.
    const std::string other = dir / "other.ini";
    // SaveAs is the fixture's helper for Save As; from here on the form's file name is the new
    // one.
    SaveAs(other);
    form->edHint->setText("third");
    form->actFileSave->trigger();
    EXPECT_EQ(Key(ReadFile(other), "Main", "Hint"), "third");
    // The first file keeps the hint it had, so the Save after Save As wrote only the new file.
    EXPECT_EQ(Key(ReadFile(path), "Main", "Hint"), "changed");
}

// Every key of the table goes to its control and back unchanged: a file opened
// and saved without edits comes out as the writer writes its model.
TEST_F(Dialog, OpenAndSaveWithoutEditsKeepsEveryValue) {
    const std::string in = dir / "in.ini";
    // Each section and key the dialog shows appears once. The hint ends in a single byte that is
    // not valid UTF-8.
    WriteFile(in,
              "[Main]\nProjectID=ABC\nShowIcon=1\nTrayIcon=t.ico\nAboutBox=a.bmp\nShowHint=1\nHint=caf\xE9\n"
              "AllowMultipleInstance=0\nShutDownOnEject=1\nActiveX=a.dll|b.dll\nLockCD=1\n"
              "[SplashScreen]\nShow=1\nTime=2500\nFileName=s.bmp\n"
              "[WebServer]\nDefaultDocuments=i.php\nStart=0\nPort=81\nIP=10.0.0.1\nTimeout=777\nDisconnect=1\n"
              "LogLevel=2\nLogPath=l.log\nCGIDocuments=.x\nSSI=0\n"
              "[API]\nShutdown.ShutdownFile=bye.htm\n[Browser]\nOpenUrl=0\nUrl=http://x\nPath=b.exe\n"
              "[Shutdown]\nTimeOut=99999999\nShutDownOnTimeOut=1\n"
              "[MySQL]\nCopyDataToHardDisk=1\nDaemonPath=d\nBaseDir=b\nBinDir=bi\nDataDir=da\nDestinationDir=de\n"
              "Overwrite=0\nPort=40000\nShutDownOnExit=0\nStart=1\nCustomParams=--x\n"
              "[Firebird]\nDaemonPath=fd\nBaseDir=fb\nDataDir=fda\nDestinationDir=fde\nOverwrite=0\nShutDownOnExit=0\n"
              "Start=1\nUseEmbedded=1\n"
              "[SQLite]\nDestinationDir=sde\nDataDir=sda\nOverwrite=0\nCopyDataToHardDisk=1\n"
              "[MsAccess]\nDestinationDir=mde\nDataDir=mda\nOverwrite=0\nCopyDataToHardDisk=1\n"
              "[PostgreSQL]\nDaemonPath=pd\nDataDir=pda\nDestinationDir=pde\nPort=5433\nShutDownOnExit=0\nOverwrite=0\n"
              "Start=1\nCustomParams=-p\n"
              "[SMTP]\nStart=1\nIP=1.2.3.4\nPort=2525\nTimeout=1500\nDefaultSender=me@x\nServerType=1\nSendType=2\n"
              "StorageDir=st\nSendOnShutdown=0\nOnTimeoutServer.Timeout=61000\nOnCountServer.Count=7\n"
              "ServerViaSMTP.Host=h\nServerViaSMTP.Port=587\nServerRelay.DNSHost=dns\nServerRelay.DNSPort=5353\n"
              "ServerRelay.DNSTimeout=4321\n"
              "[ASPClassic]\nStart=1\nPort=8090\nDefaultDocument=d.asp\nLogLevel=1\nLogPath=al\n"
              "VirtualPaths=/a/=x|/b/=y\n"
              "[Warnings]\nMain=0\nActiveXService=0\nASPNETServerService=1\nASPServerService=0\nCrontabService=1\n"
              "DirectoriesService=0\nExternalSoftwaresService=1\nFirebirdService=0\nLockCDService=1\n"
              "MsAccessService=0\nMySQLService=1\nPostgreSQLService=0\nSMTPServerService=1\nSQLiteService=0\n"
              "WebServerService=1\n"
              "[Cron]\nCron0=1 * * * * GET /a\nCron1=\nCron2=2 * * * * GET /b\nCount=3\nEnableCron=1\n"
              "[dotNetWebServer]\nPort=8088\nStart=1\nInstallURL=u\nDefaultDocuments=x.aspx\n"
              "[CGI0]\nPath=php\nExtensions=.php|.php3\nParams=%s\n[ISAPI0]\nPath=i.so\nExtensions=.i\n"
              "[ShellExec0]\nPath=e\nParams=p\nDefaultDir=dd\nShowModal=SHOW\nWait=70000\nExecAndWait=1\n"
              "[Directory0]\nPath=dir\nClearOnStartUp=1\nClearOnShutDown=0\n");
    // Credentials are set through the model and saved back, so the input file carries them in the
    // form the writer uses and the reader expects.
    editor::THTTPIni expected;
    expected.LoadFromFile(in);
    expected.MySQLUsername = "root";
    expected.MySQLPassword = "pw";
    expected.SaveToFile(in);  // the same file with scrambled credentials

    // Open is the fixture's helper that loads a file through the File menu; no message below means
    // it raised no error.
    Open(in);
    EXPECT_TRUE(dialogs->messages.empty());
    // The single byte read in is shown as its two-byte UTF-8 form in the edit.
    EXPECT_EQ(Text(form->edHint), "caf\xC3\xA9");  // not UTF-8: read as Windows-1252
    // The field shows seconds: 99999999 ms divided by 1000 gives 99999, with the remaining 999 ms
    // dropped from the display.
    EXPECT_EQ(form->edShutdownTimeout->value(), 99999);
    // The same division for the SMTP timeout: 1500 ms is shown as 1 second.
    EXPECT_EQ(form->edSMTPTimeout->value(), 1);
    // SendType=2 selects entry 2 of the list.
    EXPECT_EQ(form->cmbSMTPSendType->currentIndex(), 2);
    // The stored value holds two entries separated by "|", so the grid has two rows.
    EXPECT_EQ(form->vleVirtualPaths->rowCount(), 2);
    EXPECT_EQ(form->lstCGI->count(), 1);

    // The expected text comes from a model loaded from the same file and written by SettingsText,
    // so the test does not depend on the writer's layout. Values whose display dropped digits,
    // such as 99999999 and 1500, must still come out whole.
    const std::string out = dir / "out.ini";
    editor::THTTPIni model;
    model.LoadFromFile(in);
    EXPECT_EQ(Saved(out), model.SettingsText());
    // The hint is written back in the same single-byte form it was read in.
    EXPECT_EQ(Key(ReadFile(out), "Main", "Hint"), "caf\xE9");
}

TEST_F(Dialog, NumberFieldsShowTheirUnitsAndKeepUneditedValues) {
    const std::string in = dir / "in.ini";
    WriteFile(in, "[SMTP]\nTimeout=1500\nOnTimeoutServer.Timeout=30000\n[WebServer]\nTimeout=10000\nPort=8080\n"
                  "[SplashScreen]\nTime=1234\n[MySQL]\nPort=70000\n");
    Open(in);
    // 1500 ms shows as 1 second and 30000 ms as 30; the web server timeout and splash time are
    // shown as stored, without a unit change.
    EXPECT_EQ(form->edSMTPTimeout->value(), 1);
    EXPECT_EQ(form->edSMTPOnTimeoutTimeout->value(), 30);
    EXPECT_EQ(form->edtWebServerTimeout->value(), 10000);
    EXPECT_EQ(form->edTime->value(), 1234);
    // A stored value beyond what the field takes is shown as it is.
    EXPECT_EQ(form->edMySQLPort->value(), 70000);

    // Letters typed into a number field change nothing.
    form->edtWebServerPort->setFocus();
    // A number field refuses letters, so the value stays at the port read from the file.
    QTest::keyClicks(form->edtWebServerPort, "abc");
    EXPECT_EQ(form->edtWebServerPort->value(), 8080);

    std::string text = Saved(dir / "a.ini");
    // Unedited, the SMTP timeout is saved as the 1500 it was read as, not as the 1 second it shows
    // times 1000.
    EXPECT_EQ(Key(text, "SMTP", "Timeout"), "1500");
    EXPECT_EQ(Key(text, "SMTP", "OnTimeoutServer.Timeout"), "30000");
    // The out-of-range port read from the file is also written back unchanged.
    EXPECT_EQ(Key(text, "MySQL", "Port"), "70000");
    EXPECT_EQ(Key(text, "WebServer", "Port"), "8080");

    form->edSMTPTimeout->setValue(2);
    form->edMySQLPort->setValue(3307);
    text = Saved(dir / "b.ini");
    // Once edited, the shown seconds are multiplied out again: 2 seconds is stored as 2000.
    EXPECT_EQ(Key(text, "SMTP", "Timeout"), "2000");
    EXPECT_EQ(Key(text, "MySQL", "Port"), "3307");
}

// Every number field takes the values its setting holds as the server reads it
// (a 32-bit number; a port's 0 to 65535), shows stored values as they are, and
// names its range when a typed number goes beyond it.
TEST_F(Dialog, NumberFieldsTakeEveryValueTheirSettingHolds) {
    const std::string in = dir / "in.ini";
    WriteFile(in, "[WebServer]\nTimeout=60000\n[SplashScreen]\nTime=40000\n[SMTP]\nOnCountServer.Count=1000000\n"
                  "[Shutdown]\nTimeOut=3600000\n");
    Open(in);
    // Values above what a small field would take are shown whole; the shutdown timeout 3600000 ms
    // is shown as 3600 seconds.
    EXPECT_EQ(form->edtWebServerTimeout->text(), QStringLiteral("60000"));
    EXPECT_EQ(form->edTime->text(), QStringLiteral("40000"));
    EXPECT_EQ(form->edSMTPOnCountCount->text(), QStringLiteral("1000000"));
    EXPECT_EQ(form->edShutdownTimeout->text(), QStringLiteral("3600"));

    // Each row names a field, what is typed into it, and the key and stored text the save must
    // produce. For second fields the stored text is the typed number times 1000: 86400 gives
    // 86400000, and 2147483 gives 2147483000, which still fits below 2147483647. The ports get
    // distinct values, so a field saved under another field's key shows up as a mismatch.
    const struct {
        editor::TNumberEdit* field;
        const char* typed;
        const char* section;
        const char* key;
        const char* stored;
    } cases[] = {
        {form->edtWebServerTimeout, "60000", "WebServer", "Timeout", "60000"},
        {form->edTime, "40000", "SplashScreen", "Time", "40000"},
        {form->edShutdownTimeout, "86400", "Shutdown", "TimeOut", "86400000"},
        {form->edSMTPTimeout, "2147483", "SMTP", "Timeout", "2147483000"},
        {form->edSMTPRelayTimeout, "45", "SMTP", "ServerRelay.DNSTimeout", "45000"},
        {form->edSMTPOnTimeoutTimeout, "7200", "SMTP", "OnTimeoutServer.Timeout", "7200000"},
        {form->edSMTPOnCountCount, "2147483647", "SMTP", "OnCountServer.Count", "2147483647"},
        {form->edtWebServerPort, "65535", "WebServer", "Port", "65535"},
        {form->edASPClassicPort, "40000", "ASPClassic", "Port", "40000"},
        {form->eddotNetPort, "40001", "dotNetWebServer", "Port", "40001"},
        {form->edSMTPPort, "40002", "SMTP", "Port", "40002"},
        {form->edSMTPViaSMTPPort, "40003", "SMTP", "ServerViaSMTP.Port", "40003"},
        {form->edSMTPRelayPort, "40004", "SMTP", "ServerRelay.DNSPort", "40004"},
        {form->edMySQLPort, "40005", "MySQL", "Port", "40005"},
        {form->edPostgreSQLPort, "40006", "PostgreSQL", "Port", "40006"},
    };
    // Each field as the user types into it: the old number selected, the new typed.
    form->chkStartWebServer->setChecked(true);
    // These start boxes enable the fields in the table; keys sent to a disabled widget are
    // ignored, so typing would change nothing.
    form->chkSplashScreenShow->setChecked(true);
    form->chkShutdownOnTimeout->setChecked(true);
    form->chkSMTPStart->setChecked(true);
    form->chkStartASPClassic->setChecked(true);
    form->edStartdotNetWebServer->setChecked(true);
    form->chkMySQLStart->setChecked(true);
    form->chkPostgreSQLStart->setChecked(true);
    // ShowPageOf brings the field's page forward. Selecting everything first makes the typed
    // digits replace the old number instead of being added to it.
    const auto type = [](editor::TNumberEdit* field, const char* text) {
        ShowPageOf(field);
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(text));
    };
    for (const auto& c : cases) {
        // The send type whose page holds the field.
        if (c.field == form->edSMTPOnTimeoutTimeout) form->cmbSMTPSendType->setCurrentIndex(1);
        if (c.field == form->edSMTPOnCountCount) form->cmbSMTPSendType->setCurrentIndex(2);
        type(c.field, c.typed);
        // The field shows exactly what was typed, which includes the largest 32-bit value.
        EXPECT_EQ(c.field->text().toStdString(), c.typed) << c.key;
    }
    const std::string text = Saved(dir / "out.ini");
    // All fields are saved in one file, after every case has been typed.
    for (const auto& c : cases) EXPECT_EQ(Key(text, c.section, c.key), c.stored) << c.section << " " << c.key;

    // Beyond the range: the digit is refused, and the field says why.
    type(form->edtWebServerPort, "70000");
    // Typing "70000" stops at "7000": the fifth digit would make 70000, which is above 65535, so
    // it is refused and the tooltip names the range.
    EXPECT_EQ(form->edtWebServerPort->text(), QStringLiteral("7000"));
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Enter a number from 0 to 65535."));
    type(form->edtWebServerTimeout, "99999999999");
    // Of the eleven nines, nine are taken; a tenth would make 9999999999, which is above
    // 2147483647, so it and every later digit are refused.
    EXPECT_EQ(form->edtWebServerTimeout->text(), QStringLiteral("999999999"));
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Enter a number from 0 to 2147483647."));
}

// The pages under the SMTP lists show the settings of the chosen types, when a
// file is opened and when a list changes.
TEST_F(Dialog, SMTPPagesFollowTheChosenTypes) {
    const std::string in = dir / "in.ini";
    WriteFile(in, "[SMTP]\nStart=1\nServerType=1\nSendType=2\n");
    Open(in);
    // isVisible is only true when every ancestor is shown, so the SMTP page is brought forward
    // before visibility is checked.
    ShowPageOf(form->cmbSMTPServerType);
    EXPECT_EQ(form->pcSMTPServerType->CurrentIndex(), 1);
    // Send type 2 selects page 1, one lower, of the send type pages.
    EXPECT_EQ(form->pcSMTPSendType->CurrentIndex(), 1);
    EXPECT_TRUE(form->edSMTPRelayHost->isVisible());
    EXPECT_FALSE(form->edSMTPViaSMTPHost->isVisible());
    EXPECT_TRUE(form->edSMTPOnCountCount->isVisible());
    EXPECT_FALSE(form->edSMTPOnTimeoutTimeout->isVisible());

    const struct {
        int serverType, sendType;
        QWidget* shown;
        QWidget* hidden;
    } cases[] = {
        {0, 1, form->edSMTPViaSMTPHost, form->edSMTPRelayHost},
        {0, 1, form->edSMTPOnTimeoutTimeout, form->edSMTPOnCountCount},
        {1, 2, form->edSMTPRelayTimeout, form->edSMTPViaSMTPPort},
        {1, 2, form->edSMTPOnCountCount, form->edSMTPOnTimeoutTimeout},
    };
    // Each case sets both lists and then checks one field that must be shown and one that must be
    // hidden.
    for (const auto& c : cases) {
        form->cmbSMTPServerType->setCurrentIndex(c.serverType);
        form->cmbSMTPSendType->setCurrentIndex(c.sendType);
        EXPECT_TRUE(c.shown->isVisible()) << c.shown->objectName().toStdString();
        EXPECT_FALSE(c.hidden->isVisible()) << c.hidden->objectName().toStdString();
    }
    // A new file shows the initial types' pages again.
    form->actFileNewExecute();
    // When the server type list has no entry, index -1, page 0 is expected.
    EXPECT_EQ(form->pcSMTPServerType->CurrentIndex(), std::max(form->cmbSMTPServerType->currentIndex(), 0));
}

TEST_F(Dialog, ListsOutOfRangeShowTheirFallbackEntry) {
    const std::string in = dir / "in.ini";
    WriteFile(in, "[WebServer]\nLogLevel=7\n[SMTP]\nServerType=5\nSendType=1\n");
    Open(in);
    // Log level 7 has no entry in the list, so the list shows its "None" entry, which is saved as
    // 0.
    EXPECT_EQ(form->cmbLogLevel->currentText().toStdString(), "None");
    // Server type 5 has no entry either, and the list is left with none selected.
    EXPECT_EQ(form->cmbSMTPServerType->currentIndex(), -1);
    const std::string text = Saved(dir / "out.ini");
    EXPECT_EQ(Key(text, "WebServer", "LogLevel"), "0");
    // That empty selection is written as 255, while the valid send type is written as read.
    EXPECT_EQ(Key(text, "SMTP", "ServerType"), "255");
    EXPECT_EQ(Key(text, "SMTP", "SendType"), "1");
}

TEST_F(Dialog, AFailedOpenShowsTheErrorAndChangesNothing) {
    const std::string a = dir / "a.ini";
    WriteFile(a, "[Main]\nHint=from a\n");
    Open(a);
    // Typed but not saved; the failed open below must not reload the controls over it.
    form->edHint->setText("typed");
    Open(dir / "missing.ini");
    // Exactly one message, of the error kind, for the missing file.
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].first, "The http.ini file wasn't founded!");
    EXPECT_EQ(dialogs->messages[0].second, plat::MessageKind::Error);
    // The form stays on the file opened before, so a later Save still writes there.
    EXPECT_EQ(form->Ini().FileName, a);
    EXPECT_EQ(Text(form->edHint), "typed");
    // A cancelled open does nothing at all.
    form->actFileOpen->trigger();
    EXPECT_EQ(form->Ini().FileName, a);
}

TEST_F(Dialog, OpeningASecondFileShowsOnlyItsItems) {
    const std::string a = dir / "a.ini", b = dir / "b.ini";
    // Each file holds items of different kinds, so any item left over from the first file shows up
    // in the lists' counts.
    WriteFile(a, "[CGI0]\nPath=a-cgi\n[ISAPI0]\nPath=a-isapi\n[ShellExec0]\nPath=a-exec\n[ASPClassic]\nVirtualPaths=/a/=x\n");
    WriteFile(b, "[Directory0]\nPath=b-dir\n[ASPClassic]\nVirtualPaths=/b/=y|/c/=z\n");
    Open(a);
    Open(b);
    // Opening the second file cleared the three lists that only the first file filled.
    EXPECT_EQ(form->lstCGI->count() + form->lstISAPI->count() + form->lstShellExec->count(), 0);
    ASSERT_EQ(form->lstDirectories->count(), 1);
    EXPECT_EQ(form->lstDirectories->item(0)->text().toStdString(), "b-dir");
    ASSERT_EQ(form->vleVirtualPaths->rowCount(), 2);
    // Each virtual path is split at "=" into a name column and a value column.
    EXPECT_EQ(form->vleVirtualPaths->item(1, 0)->text().toStdString(), "/c/");
    EXPECT_EQ(form->vleVirtualPaths->item(1, 1)->text().toStdString(), "z");

    // New after an open: initial values and no name.
    form->actFileNew->trigger();
    // New clears the item lists and the grid as well as the file name.
    EXPECT_EQ(form->lstDirectories->count(), 0);
    EXPECT_EQ(form->vleVirtualPaths->rowCount(), 0);
    EXPECT_EQ(form->Ini().FileName, "");
}

TEST_F(Dialog, SaveErrorsEndInTheErrorBox) {
    const std::string path = dir / "readonly.ini";
    WriteFile(path, "old");
    // Read-only for everyone, so the write fails with the system's permission error.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    SaveAs(path);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    // The message joins "Unable to write to ", the path, a CRLF and the system's error text.
    EXPECT_EQ(dialogs->messages[0].first, "Unable to write to " + path + "\r\nPermission denied");
    EXPECT_EQ(dialogs->messages[0].second, plat::MessageKind::Error);
    // The failed save left the old content as it was.
    EXPECT_EQ(ReadFile(path), "old");

    dialogs->messages.clear();
    // A hint holding a line break makes the save fail with one message before any file is created.
    form->edHint->setText("two\nlines");
    SaveAs(dir / "x.ini");
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ini"));
}

// A Save As that fails is forgotten: Save goes on writing the file that was
// opened, and the window keeps its title; a new file stays unnamed.
TEST_F(Dialog, SaveAfterAFailedSaveAsWritesTheOpenedFile) {
    const std::string opened = dir / "http.ini", missing = dir / "no-such-folder/http.ini";
    // The file is written with CRLF line ends.
    WriteFile(opened, "[Main]\r\nHint=first\r\n");
    Open(opened);
    // The path's folder does not exist, so the write fails with "No such file or directory".
    SaveAs(missing);
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].first, "Unable to write to " + missing + "\r\nNo such file or directory");
    // The failed Save As leaves the file name and the title as they were.
    EXPECT_EQ(form->Ini().FileName, opened);
    EXPECT_EQ(form->windowTitle().toStdString(), "Zuvo Paramirax");

    form->edHint->setText("second");
    form->actFileSave->trigger();
    EXPECT_EQ(dialogs->messages.size(), 1u);
    // Only the Save As dialog was ever shown; Save on a named file writes without asking.
    EXPECT_EQ(dialogs->saves.size(), 1u);  // no dialog for a named file
    EXPECT_EQ(Key(ReadFile(opened), "Main", "Hint"), "second");
    // The failed save did not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));

    // Unnamed, a failed save through the dialog leaves it unnamed: the next Save asks again.
    form->actFileNew->trigger();
    // After New the form is unnamed again, so this Save shows the dialog, which answers with the
    // path that cannot be written.
    dialogs->saveAnswers.push_back(missing);
    form->actFileSave->trigger();
    EXPECT_EQ(dialogs->messages.size(), 2u);
    // The failed save through the dialog does not take the name on.
    EXPECT_EQ(form->Ini().FileName, "");
    form->actFileSave->trigger();
    // Three dialogs: the Save As above, this failed Save and the next one, which asks again
    // because the name is still empty.
    EXPECT_EQ(dialogs->saves, (std::vector<bool>{true, false, false}));
}

TEST_F(Dialog, EnableRulesFollowTheGoverningControls) {
    // The cases run in order and share the form, so each one starts from the state the previous
    // one left: "web server on" follows "web server off", and "firebird off" follows "firebird
    // embedded".
    struct Case {
        const char* what;
        std::function<void()> set;
        std::vector<QWidget*> enabled, disabled;
    };
    TfrmMain& f = *form;
    const Case cases[] = {
        {"web server off",
         [&] { f.chkStartWebServer->setChecked(false); },
         {f.chkWebServerSSI, f.chkMainLockCD, f.edProjectID},
         {f.chkMainAllowMultipleInstance, f.chkMainShutDownOnEject, f.edDefaultDocuments, f.btnDefaultDocuments,
          f.edtWebServerPort, f.edtWebServerIP, f.cmbLogLevel, f.lbLogLevel}},
        {"web server on", [&] { f.chkStartWebServer->setChecked(true); }, {f.chkMainAllowMultipleInstance, f.lbLogLevel},
         {}},
        {"firebird embedded",
         [&] {
             // Start is ticked before Embedded, so the embedded box is enabled when it is ticked.
             f.chkFireBirdStart->setChecked(true);
             f.chkFireBirdEmbedded->setChecked(true);
         },
         {f.chkFireBirdEmbedded, f.edFirebirdDataDir, f.edFirebirdDestDir, f.chkFirebirdOverwrite},
         {f.edFirebirdDaemonPath, f.edFirebirdBaseDir, f.chkFirebirdShutDown}},
        {"firebird off",
         [&] { f.chkFireBirdStart->setChecked(false); },
         {},
         {f.chkFireBirdEmbedded, f.edFirebirdDataDir, f.edFirebirdDaemonPath, f.chkFirebirdOverwrite}},
        {"mysql copy only",
         [&] {
             // MySQL is not started but its data is copied: only the copy fields stay enabled, and
             // the daemon, port, password and shutdown fields are disabled.
             f.chkMySQLStart->setChecked(false);
             f.chkMySQLCopyData->setChecked(true);
         },
         {f.edMySQLDestDir, f.chkMySQLOverwrite},
         {f.edMySQLDaemonPath, f.edMySQLPort, f.edMySQLPassword, f.chkMySQLShutDown}},
        {"show hint without icon",
         [&] {
             // The hint does not depend on the tray icon; only the icon's own file field is
             // disabled.
             f.chkShowIcon->setChecked(false);
             f.chkShowHint->setChecked(true);
         },
         {f.edHint, f.chkShowHint},
         {f.edTrayIcon}},
        {"cron on", [&] { f.chkEnableCron->setChecked(true); }, {f.memCronCommands}, {}},
        {"asp classic off", [&] { f.chkStartASPClassic->setChecked(false); },
         {f.btnVirtualPathsAdd, f.btnVirtualPathsDel}, {f.vleVirtualPaths, f.edASPClassicPort, f.lbASPClassicLogLevel}},
        {"smtp on", [&] { f.chkSMTPStart->setChecked(true); }, {f.cmbSMTPSendType, f.edSMTPTimeout}, {}},
    };
    // Every listed widget is checked after each change, with the case and the widget's name in any
    // failure.
    for (const Case& c : cases) {
        c.set();
        for (QWidget* w : c.enabled) EXPECT_TRUE(w->isEnabled()) << c.what << ": " << w->objectName().toStdString();
        for (QWidget* w : c.disabled) EXPECT_FALSE(w->isEnabled()) << c.what << ": " << w->objectName().toStdString();
    }
    // A label follows its edit.
    f.chkSplashScreenShow->setChecked(false);
    // Exactly one label has the splash screen edit as its buddy, and it is disabled together with
    // the edit.
    int labels = 0;
    for (QLabel* label : f.findChildren<QLabel*>()) {
        if (label->buddy() != f.edSplashScreen) continue;
        ++labels;
        EXPECT_FALSE(label->isEnabled());
    }
    EXPECT_EQ(labels, 1);
}

TEST_F(Dialog, SMTPGroupsShowWhenTheyApply) {
    // With the SMTP server off, its server type group hides; a send type of 1 shows the send type
    // group.
    form->chkSMTPStart->setChecked(false);
    form->cmbSMTPSendType->setCurrentIndex(1);
    EXPECT_TRUE(form->grpSMTPServerType->isHidden());
    EXPECT_FALSE(form->grpSMTPSendType->isHidden());
    form->cmbSMTPSendType->setCurrentIndex(0);
    // Send type 0 hides the send type group.
    EXPECT_TRUE(form->grpSMTPSendType->isHidden());
    form->chkSMTPStart->setChecked(true);
    EXPECT_FALSE(form->grpSMTPServerType->isHidden());
    // No selection, index -1, still shows the send type group.
    form->cmbSMTPSendType->setCurrentIndex(-1);
    EXPECT_FALSE(form->grpSMTPSendType->isHidden());
}

TEST_F(Dialog, DisabledFieldsKeepTheirValuesThroughASave) {
    // A disabled field can still be set from code; the test checks that the value survives a save,
    // a New and an open.
    form->chkFireBirdStart->setChecked(false);
    form->edFirebirdDaemonPath->setText("kept.exe");
    const std::string path = dir / "f.ini";
    SaveAs(path);
    form->actFileNew->trigger();
    Open(path);
    EXPECT_EQ(Text(form->edFirebirdDaemonPath), "kept.exe");
    // Reopened, the field holds its value and is still disabled, because Firebird is not started.
    EXPECT_FALSE(form->edFirebirdDaemonPath->isEnabled());
}

TEST_F(Dialog, MySQLPreviewFollowsTheFields) {
    // The preview is rebuilt from these fields each time one of them changes; the checks below
    // need no other step.
    form->edMySQLDaemonPath->setText("##ZUVOPATH##\\mysqld.exe");
    form->edMySQLBaseDir->setText("B");
    form->edMySQLDataDir->setText("DATA");
    form->edMySQLDestDir->setText("DEST");
    form->edMySQLCustomParams->setText("");
    form->edMySQLPort->setValue(3306);
    form->chkMySQLCopyData->setChecked(false);
    // The line the server starts MySQL with: no option files, its socket in the data folder.
    EXPECT_EQ(form->memMySQLCommand->toPlainText().toStdString(),
              "##ZUVOPATH##\\mysqld.exe --no-defaults --basedir=\"B\" --datadir=\"DATA\" --port=3306 "
              "--socket=\"DATA/mysqld.sock\" ");
    // With copying on, the destination folder takes the data folder's place.
    form->chkMySQLCopyData->setChecked(true);
    form->edMySQLDestDir->setText("##PROGRAMFILES##\\Zuvo\\mysql\\");
    // The destination ends in a backslash: --datadir keeps it, while the socket path drops it
    // before "/mysqld.sock".
    EXPECT_EQ(form->memMySQLCommand->toPlainText().toStdString(),
              "##ZUVOPATH##\\mysqld.exe --no-defaults --basedir=\"B\" --datadir=\"##PROGRAMFILES##\\Zuvo\\mysql\\\" "
              "--port=3306 --socket=\"##PROGRAMFILES##\\Zuvo\\mysql/mysqld.sock\" ");
    form->edMySQLDestDir->setText("DEST");
    // The custom parameters are appended after the socket option.
    form->edMySQLCustomParams->setText("--skip-grant");
    form->edMySQLPort->setValue(3400);
    EXPECT_EQ(form->memMySQLCommand->toPlainText().toStdString(),
              "##ZUVOPATH##\\mysqld.exe --no-defaults --basedir=\"B\" --datadir=\"DEST\" --port=3400 "
              "--socket=\"DEST/mysqld.sock\" --skip-grant");
    EXPECT_TRUE(form->memMySQLCommand->isReadOnly());
    // The user name and password take no part in it.
    form->edMySQLPassword->setText("secret");
    // The password typed into its field does not appear anywhere in the preview.
    EXPECT_EQ(form->memMySQLCommand->toPlainText().indexOf("secret"), -1);
}

TEST_F(Dialog, GenerateNewIDFillsTheFieldOnly) {
    // The model's ID before any click; the button must not change it.
    const std::string before = form->Ini().MainProjectID;
    form->btnGenID->click();
    const std::string first = Text(form->edProjectID);
    form->btnGenID->click();
    const std::string second = Text(form->edProjectID);
    // Each click fills the field with a new 32-character ID, different from the one before.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_EQ(form->Ini().MainProjectID, before);
    // Saving copies the field into the model, so the file gets the second ID.
    EXPECT_EQ(Key(Saved(dir / "id.ini"), "Main", "ProjectID"), second);
}

TEST_F(Dialog, ListButtonsEditTheirFieldsThroughTheListDialog) {
    // The fake list dialog receives the field's current text and returns the text to put back.
    dialogs->listAnswer = [](const std::string& text) { return text + "|extra.dll"; };
    form->btnActiveX->click();
    EXPECT_EQ(Text(form->edActiveX), "|extra.dll");
    // With no answer, the dialog acts as closed without OK and the field keeps its text.
    dialogs->listAnswer = nullptr;  // closed without OK: the text comes back as it was
    form->edStartdotNetWebServer->setChecked(true);
    form->btndotNetDefaultDocuments->click();
    // listTexts records the text each dialog was opened with, so this is the .NET field's initial
    // list.
    EXPECT_EQ(dialogs->listTexts.back(), "default.aspx|index.aspx|default.htm|default.html|index.htm|index.html");
    dialogs->listAnswer = [](const std::string&) { return std::string("a.aspx"); };
    // One answer is used for three buttons; each must write back to its own field and key.
    form->btndotNetDefaultDocuments->click();
    form->btnDefaultDocuments->click();
    form->btnWebServerCGIDocuments->click();
    const std::string text = Saved(dir / "l.ini");
    EXPECT_EQ(Key(text, "dotNetWebServer", "DefaultDocuments"), "a.aspx");
    EXPECT_EQ(Key(text, "WebServer", "DefaultDocuments"), "a.aspx");
    EXPECT_EQ(Key(text, "WebServer", "CGIDocuments"), "a.aspx");
    EXPECT_EQ(Key(text, "Main", "ActiveX"), "|extra.dll");
}

TEST_F(Dialog, VirtualPathGridNamesAndRows) {
    QTableWidget* grid = form->vleVirtualPaths;
    form->btnVirtualPathsAdd->click();
    // The second Add adds no row, because the current row is still an empty entry.
    form->btnVirtualPathsAdd->click();  // the current row is still an empty entry
    ASSERT_EQ(grid->rowCount(), 1);
    grid->item(0, 0)->setText("cgi");
    // A name without slashes gets them at both ends: "cgi" becomes "/cgi/".
    EXPECT_EQ(grid->item(0, 0)->text().toStdString(), "/cgi/");
    // The value column is kept as typed.
    grid->item(0, 1)->setText("##ZUVOPATH##\\cgi");
    EXPECT_EQ(grid->item(0, 1)->text().toStdString(), "##ZUVOPATH##\\cgi");

    form->btnVirtualPathsAdd->click();
    ASSERT_EQ(grid->rowCount(), 2);
    grid->item(1, 0)->setText("cgi/");  // same name as row 0
    // "cgi/" becomes "/cgi/", which row 0 already has, so the cell is cleared and one message is
    // shown.
    EXPECT_EQ(grid->item(1, 0)->text().toStdString(), "");
    ASSERT_EQ(dialogs->messages.size(), 1u);
    grid->item(1, 0)->setText("a=b");
    // A name holding "=" is cleared as well, with a second message; the saved entries below put
    // "=" between name and value.
    EXPECT_EQ(grid->item(1, 0)->text().toStdString(), "");
    EXPECT_EQ(dialogs->messages.size(), 2u);
    grid->item(1, 0)->setText("");
    grid->item(1, 0)->setText("/");
    // "/" already starts and ends with a slash and stays as it is.
    EXPECT_EQ(grid->item(1, 0)->text().toStdString(), "/");

    form->btnVirtualPathsAdd->click();
    ASSERT_EQ(grid->rowCount(), 3);
    // Delete removes the current row, so the new third row is selected first.
    grid->setCurrentCell(2, 0);
    form->btnVirtualPathsDel->click();
    EXPECT_EQ(grid->rowCount(), 2);

    form->ControlsToIni();
    // ControlsToIni copies the grid into the model as "name=value" entries; the "/" row has no
    // value and gives "/=".
    EXPECT_EQ(form->Ini().ASPClassicVirtualPaths, (std::vector<std::string>{"/cgi/=##ZUVOPATH##\\cgi", "/="}));

    grid->setCurrentCell(1, 0);
    form->btnVirtualPathsDel->click();
    form->btnVirtualPathsDel->click();
    // Three deletes for two rows: the last one, on an empty grid, must do nothing.
    form->btnVirtualPathsDel->click();  // empty grid: nothing
    EXPECT_EQ(grid->rowCount(), 0);
}

TEST_F(Dialog, CronMemoGoesToTheJobLines) {
    // Leading spaces, a blank line and a final newline test how the memo's lines are counted and
    // joined.
    form->memCronCommands->setPlainText("  1 * * * * GET /a\n\n2 * * * * GET /b\n");
    form->ControlsToIni();
    // Three lines: the final newline does not count as a fourth.
    EXPECT_EQ(form->Ini().CronCount, 3);
    // The model joins the lines with CRLF, keeping the leading spaces and dropping the final
    // newline.
    EXPECT_EQ(form->Ini().CronLines, "  1 * * * * GET /a\r\n\r\n2 * * * * GET /b");
    const std::string text = Saved(dir / "c.ini");
    // The saved key reads back without the leading spaces, and the blank line is kept as an empty
    // Cron1.
    EXPECT_EQ(Key(text, "Cron", "Cron0"), "1 * * * * GET /a");
    EXPECT_EQ(Key(text, "Cron", "Cron1"), "");
    EXPECT_EQ(Key(text, "Cron", "Count"), "3");
    form->memCronCommands->setPlainText("");
    // An empty memo saves a count of 0.
    EXPECT_EQ(Key(Saved(dir / "d.ini"), "Cron", "Count"), "0");
}

TEST_F(Dialog, PasswordIsScrambledInTheFile) {
    form->edMySQLPassword->setText("s3cr3t!");
    const std::string path = dir / "p.ini";
    const std::string text = Saved(path);
    // The plain password never appears in the saved text.
    EXPECT_EQ(text.find("s3cr3t!"), std::string::npos);
    form->actFileNew->trigger();
    Open(path);
    // Opened again after New, the field shows the password in plain form.
    EXPECT_EQ(Text(form->edMySQLPassword), "s3cr3t!");
}

TEST_F(Dialog, AboutWindowsOpenWithoutWaitingAndCloseOnClick) {
    form->mnuAbout->trigger();
    // Two triggers make two boxes: a box does not block the form while it is open.
    form->mnuAbout->trigger();
    std::vector<editor::TAboutBox*> boxes = AboutBoxes(form.get());
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]->size(), QSize(380, 300));
    EXPECT_TRUE(boxes[0]->isVisible());
    // Clicking the picture closes the box; the box is deleted through a posted event.
    QTest::mouseClick(boxes[0]->Image, Qt::LeftButton);
    // Delivers the pending deferred deletes, so the closed box is gone before the boxes are
    // counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(AboutBoxes(form.get()).size(), 1u);
    EXPECT_TRUE(form->isEnabled());
    // The picture is built in code: 380 by 300 pixels, 24 bits per pixel, the same size as the
    // box.
    const QImage picture = editor::AboutPicture();
    EXPECT_EQ(picture.size(), QSize(380, 300));
    EXPECT_EQ(picture.depth(), 24);
}

TEST_F(Dialog, HelpOpensThePageOrSaysItIsMissing) {
    // The help file does not exist yet, so the first trigger must warn instead of opening a
    // viewer.
    form->SetHelpFile(dir / "help/Paramirax.html");
    form->actHelpContents->trigger();
    ASSERT_EQ(dialogs->messages.size(), 1u);
    EXPECT_EQ(dialogs->messages[0].second, plat::MessageKind::Warning);
    // The warning names the missing file.
    EXPECT_NE(dialogs->messages[0].first.find("Paramirax.html"), std::string::npos);

    std::filesystem::create_directories(dir / "help");
    WriteFile(dir / "help/Paramirax.html", "<html><body><h1>Help page</h1></body></html>");
    // With the file in place, the viewer opens and shows the page, and no new message is added.
    form->actHelpContents->trigger();
    EXPECT_EQ(dialogs->messages.size(), 1u);
    ASSERT_NE(form->HelpViewer(), nullptr);
    EXPECT_TRUE(form->HelpViewer()->isVisible());
    EXPECT_TRUE(form->HelpViewer()->Browser->toPlainText().contains("Help page"));

    // Exit closes the help window and the dialog.
    bool closed = false;
    // The callback records that the dialog closed.
    form->SetOnClosed([&] { closed = true; });
    // Exit hides the help viewer and closes the dialog, which calls the callback.
    form->actFileExit->trigger();
    EXPECT_FALSE(form->HelpViewer()->isVisible());
    EXPECT_TRUE(closed);
}
