// What a save through the dialog keeps of the file it opened: every line the
// user did not edit, byte for byte.
#include "editor/uZuvoHTTPIni.h"
#include "tests/editor/DialogFixture.h"

namespace {

// The lines of a text with their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// The lines in which two texts differ, as "-old" and "+new" entries; both texts
// must have the same number of lines.
std::vector<std::string> ChangedLines(const std::string& before, const std::string& after) {
    const std::vector<std::string> a = Lines(before), b = Lines(after);
    std::vector<std::string> out;
    if (a.size() != b.size()) return {"line counts differ: " + std::to_string(a.size()) + " and " +
                                      std::to_string(b.size())};
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            out.push_back("-" + a[i]);
            out.push_back("+" + b[i]);
        }
    return out;
}

// A file that holds every key the editor writes, in LF lines, with what a user
// or another tool adds: comments, blank lines, a key and a section the editor
// does not know, the stand-alone CGI list, ISAPI Params, odd spacing.
std::string HandKeptFile() {
    editor::THTTPIni ini;
    auto cgi = std::make_unique<editor::TCGI>();
    cgi->Path = "/usr/bin/php-cgi";
    cgi->Extensions = {".php"};
    ini.CGIList.Add(std::move(cgi));
    for (const char* p : {"a.so", "b.so"}) {
        auto isapi = std::make_unique<editor::TISAPI>();
        isapi->Path = p;
        isapi->Extensions = {".x"};
        ini.ISAPIList.Add(std::move(isapi));
    }
    std::string text;
    for (const std::string& line : Lines(ini.SettingsText())) {
        std::string l = line.substr(0, line.size() - 2) + "\n";  // CR LF to LF
        if (l == "[WebServer]\n") l = "; the web server\n\n[WebServer]\n";
        if (l == "AboutBox=\n") l = "AboutBox = about.bmp\n";
        if (l == "Port=8080\n") l = "Port=0x1F90 \n";
        if (l == "[ISAPI0]\n") l = "[CGI-BIN]\nExtensions=.exe|.bat\n\n[ISAPI0]\n";
        if (l == "[ISAPI1]\n") l = "Params=--for-a\n[ISAPI1]\n";
        text += l;
    }
    return "# written by hand\n" + text + "Params=--for-b\n[Custom]\nKey=value ; not a comment\n";
}

}  // namespace

TEST_F(Dialog, SavingChangesOnlyTheEditedLine) {
    const std::string path = dir / "http.ini";
    const std::string before = HandKeptFile();
    WriteFile(path, before);
    Open(path);
    ASSERT_TRUE(dialogs->messages.empty());

    // Open and save: nothing changes.
    form->actFileSave->trigger();
    EXPECT_EQ(ReadFile(path), before);

    // One field edited by hand, then File > Save.
    ShowPageOf(form->edAboutBox);
    form->edAboutBox->setFocus();
    form->edAboutBox->selectAll();
    QTest::keyClicks(form->edAboutBox, "other.bmp");
    form->actFileSave->trigger();
    ASSERT_TRUE(dialogs->messages.empty());
    EXPECT_EQ(ChangedLines(before, ReadFile(path)),
              (std::vector<std::string>{"-AboutBox = about.bmp\n", "+AboutBox = other.bmp\n"}));

    // An ISAPI item moved with the mouse takes its Params along; only the
    // lines of the two sections change.
    ClickRow(form->lstISAPI, 1);
    ClickButton(form.get(), "btnISAPIUp");
    form->actFileSave->trigger();
    const std::string moved = ReadFile(path);
    EXPECT_NE(moved.find("[ISAPI0]\nPath=b.so\nExtensions=.x\nParams=--for-b\n[ISAPI1]\nPath=a.so\nExtensions=.x\n"
                         "Params=--for-a\n[Custom]\n"),
              std::string::npos)
        << moved;
    EXPECT_NE(moved.find("[CGI-BIN]\nExtensions=.exe|.bat\n\n[ISAPI0]"), std::string::npos) << moved;
}

// A value that is not UTF-8 (a Windows editor's "Café") is shown as
// Windows-1252 and, edited, written back in it; untouched ones keep their bytes.
TEST_F(Dialog, WindowsCodePageValuesRoundTrip) {
    const std::string path = dir / "latin.ini";
    WriteFile(path, "[Main]\r\nHint=Caf\xE9\r\nAboutBox=na\xEFve.bmp\r\n"
                    "[CGI0]\r\nPath=C:\\Programme\\Gr\xF6\xDF" "e\r\n"
                    "[ASPClassic]\r\nVirtualPaths=/caf\xE9/=x\r\n");
    Open(path);
    EXPECT_EQ(Text(form->edHint), "Caf\xC3\xA9");
    EXPECT_EQ(form->lstCGI->item(0)->text().toStdString(), "C:\\Programme\\Gr\xC3\xB6\xC3\x9F" "e");

    form->chkShowHint->setChecked(true);
    ShowPageOf(form->edHint);
    form->edHint->setFocus();
    form->edHint->end(false);
    QTest::keyClicks(form->edHint, " 5");
    form->edHint->insert(QString::fromUtf8(" \xE2\x82\xAC"));  // " €", which no key of the test's keyboard gives
    // A text with a character the code page lacks is written in UTF-8.
    ClickRow(form->lstCGI, 0);
    form->edCGIPath->setText(QString::fromUtf8("C:\\\xE6\x97\xA5"));
    ClickButton(form.get(), "btnCGIModify");
    // A grid name edited: the name rule's slashes added, the code page kept.
    form->vleVirtualPaths->item(0, 0)->setText(QString::fromUtf8("caf\xC3\xA9 2"));
    form->actFileSave->trigger();
    ASSERT_TRUE(dialogs->messages.empty());

    const std::string text = ReadFile(path);
    EXPECT_EQ(Key(text, "Main", "Hint"), "Caf\xE9 5 \x80");
    EXPECT_EQ(Key(text, "Main", "AboutBox"), "na\xEFve.bmp");
    EXPECT_EQ(Key(text, "CGI0", "Path"), "C:\\\xE6\x97\xA5");
    EXPECT_EQ(Key(text, "ASPClassic", "VirtualPaths"), "/caf\xE9 2/=x");

    Open(path);
    EXPECT_EQ(Text(form->edHint), "Caf\xC3\xA9 5 \xE2\x82\xAC");
}
