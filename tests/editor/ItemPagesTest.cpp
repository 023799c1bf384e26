// The settings dialog's item pages driven as a user would: rows chosen with the
// mouse and the keyboard, and the commands that change the item lists.
#include "tests/editor/DialogFixture.h"

TEST_F(Dialog, CGIPageAddsModifiesMovesAndDeletes) {
    TfrmMain& f = *form;
    dialogs->listAnswer = [](const std::string&) { return std::string(".php| .php3"); };
    f.edCGIPath->setText("php-cgi");
    f.btnCGIEx->click();
    EXPECT_EQ(Text(f.edCGIExtensions), ".php| .php3");
    f.edCGIParams->setText("%s");
    f.actCGIAdd->trigger();
    ASSERT_EQ(f.Ini().CGIList.Count(), 1);
    EXPECT_EQ(f.Ini().CGIList.Items(0).Extensions, (std::vector<std::string>{".php", ".php3"}));
    EXPECT_EQ(f.lstCGI->currentRow(), 0);
    EXPECT_EQ(Text(f.edCGIPath), "");  // fields are empty after the refresh

    // Modify replaces the whole extension list.
    ClickRow(f.lstCGI, 0);
    EXPECT_EQ(Text(f.edCGIPath), "php-cgi");
    EXPECT_EQ(Text(f.edCGIExtensions), ".php|.php3");
    dialogs->listAnswer = [](const std::string&) { return std::string(".php|.php4"); };
    f.btnCGIEx->click();
    f.actCGIModify->trigger();
    EXPECT_EQ(f.Ini().CGIList.Items(0).Extensions, (std::vector<std::string>{".php", ".php4"}));
    EXPECT_EQ(f.lstCGI->currentRow(), -1);
    EXPECT_FALSE(f.actCGIModify->isEnabled());

    // Two more items, then walk the last to the top.
    for (const char* p : {"b", "c"}) {
        f.edCGIPath->setText(p);
        f.actCGIAdd->trigger();
    }
    EXPECT_FALSE(f.actCGIDown->isEnabled());
    EXPECT_TRUE(f.actCGIUp->isEnabled());
    f.actCGIUp->trigger();
    f.actCGIUp->trigger();
    EXPECT_EQ(f.lstCGI->currentRow(), 0);
    EXPECT_FALSE(f.actCGIUp->isEnabled());
    f.actCGIUp->trigger();  // first row: nothing
    std::vector<std::string> order;
    for (int i = 0; i < f.Ini().CGIList.Count(); ++i) order.push_back(f.Ini().CGIList.Items(i).Path);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "php-cgi", "b"}));
    EXPECT_EQ(f.lstCGI->item(0)->text().toStdString(), "c");

    // Delete everything; then only Add is enabled.
    for (int guard = 0; guard < 10 && f.Ini().CGIList.Count() > 0; ++guard) {
        ClickRow(f.lstCGI, 0);
        f.actCGIDelete->trigger();
    }
    EXPECT_EQ(f.lstCGI->count(), 0);
    EXPECT_TRUE(f.actCGIAdd->isEnabled());
    for (QAction* a : {f.actCGIDelete, f.actCGIModify, f.actCGIUp, f.actCGIDown}) EXPECT_FALSE(a->isEnabled());
}

TEST_F(Dialog, ISAPIItemsAreSavedWithoutParams) {
    form->edISAPIPath->setText("ext.so");
    dialogs->listAnswer = [](const std::string&) { return std::string(".dll"); };
    form->btnISAPIExtensions->click();
    form->actISAPIAdd->trigger();
    const std::string text = Saved(dir / "i.ini");
    EXPECT_NE(text.find("[ISAPI0]\r\nPath=ext.so\r\nExtensions=.dll\r\n"), std::string::npos);
    EXPECT_EQ(Key(text, "ISAPI0", "Params"), "<no key>");
}

TEST_F(Dialog, ExternalSoftwarePageShowsAndStoresItsFields) {
    TfrmMain& f = *form;
    const std::string in = dir / "in.ini";
    WriteFile(in, "[ShellExec0]\nPath=a\nShowModal=MAXIMIZE\nWait=500\nExecAndWait=1\n"
                  "[ShellExec1]\nPath=b\nShowModal=FULLSCREEN\nWait=90000\n");
    Open(in);
    ClickRow(f.lstShellExec, 0);
    EXPECT_EQ(f.cmbShellExecShowModal->currentText().toStdString(), "MAXIMIZE");
    EXPECT_EQ(f.edShellExecWait->value(), 500);
    EXPECT_TRUE(f.chkShellExecExecAndWait->isChecked());
    f.edShellExecWait->setValue(1000);
    f.actShellExecModify->trigger();
    EXPECT_EQ(f.Ini().ShellExecList.Items(0).Wait, 1000);
    EXPECT_EQ(f.Ini().ShellExecList.Items(0).ShowModal, "MAXIMIZE");
    // Refresh leaves the tick box as it was.
    EXPECT_TRUE(f.chkShellExecExecAndWait->isChecked());

    // A mode with no entry shows none and Modify stores an empty one; a wait
    // the field cannot show is kept while the user does not change it.
    ClickRow(f.lstShellExec, 1);
    EXPECT_EQ(f.cmbShellExecShowModal->currentIndex(), -1);
    EXPECT_EQ(f.edShellExecWait->value(), 32700);
    f.actShellExecModify->trigger();
    EXPECT_EQ(f.Ini().ShellExecList.Items(1).ShowModal, "");
    EXPECT_EQ(f.Ini().ShellExecList.Items(1).Wait, 90000);
}

TEST_F(Dialog, DirectoriesButtonsAreAlwaysEnabled) {
    TfrmMain& f = *form;
    for (QAction* a : {f.actDirectoriesAdd, f.actDirectoriesDelete, f.actDirectoriesModify, f.actDirectoriesUp,
                       f.actDirectoriesDown})
        EXPECT_TRUE(a->isEnabled());
    f.actDirectoriesDelete->trigger();  // nothing selected: nothing happens
    f.actDirectoriesModify->trigger();
    f.edDirectoriesPath->setText("##TEMP##\\x");
    f.chkDirectoriesStart->setChecked(true);
    f.actDirectoriesAdd->trigger();
    ASSERT_EQ(f.Ini().DirectoryList.Count(), 1);
    EXPECT_TRUE(f.Ini().DirectoryList.Items(0).ClearOnStartUp);
    EXPECT_FALSE(f.chkDirectoriesStart->isChecked());  // cleared by the refresh
    f.actDirectoriesDown->trigger();                   // last row: nothing
    EXPECT_EQ(f.Ini().DirectoryList.Count(), 1);
    EXPECT_TRUE(f.actDirectoriesUp->isEnabled());
}

// The user's own road through an item page: rows chosen with the mouse and
// with the arrow keys, and the buttons then pressed with the mouse.
TEST_F(Dialog, ItemPageButtonsFollowMouseAndKeyboard) {
    TfrmMain& f = *form;
    const std::string in = dir / "items.ini";
    WriteFile(in, "[CGI0]\nPath=c0\n[CGI1]\nPath=c1\n[CGI2]\nPath=c2\n"
                  "[ISAPI0]\nPath=i0\n[ISAPI1]\nPath=i1\n[ISAPI2]\nPath=i2\n"
                  "[ShellExec0]\nPath=s0\n[ShellExec1]\nPath=s1\n[ShellExec2]\nPath=s2\n"
                  "[Directory0]\nPath=d0\n[Directory1]\nPath=d1\n[Directory2]\nPath=d2\n");
    Open(in);

    struct Page {
        const char* prefix;
        QListWidget* list;
        QLineEdit* path;
        QAction *del, *modify, *up, *down;
        bool alwaysEnabled;
        std::function<std::vector<std::string>()> model;
    };
    auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.Count(); ++i) out.push_back(list.Items(i).Path);
        return out;
    };
    const Page pages[] = {
        {"CGI", f.lstCGI, f.edCGIPath, f.actCGIDelete, f.actCGIModify, f.actCGIUp, f.actCGIDown, false,
         [&] { return paths(f.Ini().CGIList); }},
        {"ISAPI", f.lstISAPI, f.edISAPIPath, f.actISAPIDelete, f.actISAPIModify, f.actISAPIUp, f.actISAPIDown, false,
         [&] { return paths(f.Ini().ISAPIList); }},
        {"ShellExec", f.lstShellExec, f.edShellExecPath, f.actShellExecDelete, f.actShellExecModify, f.actShellExecUp,
         f.actShellExecDown, false, [&] { return paths(f.Ini().ShellExecList); }},
        {"Directories", f.lstDirectories, f.edDirectoriesPath, f.actDirectoriesDelete, f.actDirectoriesModify,
         f.actDirectoriesUp, f.actDirectoriesDown, true, [&] { return paths(f.Ini().DirectoryList); }},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.prefix);
        const std::string first = p.model()[0], second = p.model()[1], third = p.model()[2];
        const std::string btn = std::string("btn") + p.prefix;
        // Enabled states of Delete, Modify, Up and Down.
        auto states = [&] {
            return std::vector<bool>{p.del->isEnabled(), p.modify->isEnabled(), p.up->isEnabled(), p.down->isEnabled()};
        };
        auto expect = [&](std::vector<bool> when) { return p.alwaysEnabled ? std::vector<bool>(4, true) : when; };

        EXPECT_EQ(states(), expect({false, false, false, false}));
        ClickRow(p.list, 1);
        EXPECT_EQ(Text(p.path), second);
        EXPECT_EQ(states(), expect({true, true, true, true}));
        ClickRow(p.list, 0);
        EXPECT_EQ(Text(p.path), first);
        EXPECT_EQ(states(), expect({true, true, false, true}));

        // The arrow keys walk down to the last row.
        p.list->setFocus();
        QTest::keyClick(p.list, Qt::Key_Down);
        QTest::keyClick(p.list, Qt::Key_Down);
        EXPECT_EQ(Text(p.path), third);
        EXPECT_EQ(states(), expect({true, true, true, false}));

        // Up with the mouse moves the item and keeps it selected; Up again walks it to the top.
        ClickButton(&f, (btn + "Up").c_str());
        ClickButton(&f, (btn + "Up").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, first, second}));
        EXPECT_EQ(states(), expect({true, true, false, true}));

        // Delete with the mouse on a row chosen with the keyboard.
        QTest::keyClick(p.list, Qt::Key_Down);
        EXPECT_EQ(Text(p.path), first);
        ClickButton(&f, (btn + "Delete").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, second}));
        EXPECT_EQ(states(), expect({false, false, false, false}));

        // Modify with the mouse on a clicked row.
        ClickRow(p.list, 1);
        p.path->setText("changed");
        ClickButton(&f, (btn + "Modify").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, "changed"}));
    }
}
