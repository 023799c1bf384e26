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
    EXPECT_EQ(Text(f.edCGIPath), "php-cgi");  // the fields show the new item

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
    EXPECT_TRUE(f.Ini().ShellExecList.Items(0).ExecAndWait);
    // The tick box is cleared with the other fields: an item added next does not
    // take the last item's tick.
    EXPECT_FALSE(f.chkShellExecExecAndWait->isChecked());
    EXPECT_EQ(Text(f.edShellExecPath), "");
    f.edShellExecPath->setText("c");
    f.actShellExecAdd->trigger();
    ASSERT_EQ(f.Ini().ShellExecList.Count(), 3);
    EXPECT_FALSE(f.Ini().ShellExecList.Items(2).ExecAndWait);

    // A mode with no entry shows none and Modify stores an empty one; a long
    // wait is shown and kept as it is.
    ClickRow(f.lstShellExec, 1);
    EXPECT_EQ(f.cmbShellExecShowModal->currentIndex(), -1);
    EXPECT_EQ(f.edShellExecWait->value(), 90000);
    f.actShellExecModify->trigger();
    EXPECT_EQ(f.Ini().ShellExecList.Items(1).ShowModal, "");
    EXPECT_EQ(f.Ini().ShellExecList.Items(1).Wait, 90000);
}

TEST_F(Dialog, DirectoriesPageAddsAndDoesNothingWithoutASelection) {
    TfrmMain& f = *form;
    EXPECT_TRUE(f.actDirectoriesAdd->isEnabled());
    for (QAction* a : {f.actDirectoriesDelete, f.actDirectoriesModify, f.actDirectoriesUp, f.actDirectoriesDown})
        EXPECT_FALSE(a->isEnabled());
    f.actDirectoriesDelete->trigger();  // nothing selected: nothing happens
    f.actDirectoriesModify->trigger();
    f.edDirectoriesPath->setText("##TEMP##\\x");
    f.chkDirectoriesStart->setChecked(true);
    f.actDirectoriesAdd->trigger();
    ASSERT_EQ(f.Ini().DirectoryList.Count(), 1);
    EXPECT_TRUE(f.Ini().DirectoryList.Items(0).ClearOnStartUp);
    EXPECT_TRUE(f.chkDirectoriesStart->isChecked());  // the fields show the new item
    f.actDirectoriesDown->trigger();                   // last row: nothing
    EXPECT_EQ(f.Ini().DirectoryList.Count(), 1);
    EXPECT_FALSE(f.actDirectoriesUp->isEnabled());
    EXPECT_TRUE(f.actDirectoriesModify->isEnabled());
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
        std::function<std::vector<std::string>()> model;
    };
    auto paths = [](const auto& list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.Count(); ++i) out.push_back(list.Items(i).Path);
        return out;
    };
    const Page pages[] = {
        {"CGI", f.lstCGI, f.edCGIPath, f.actCGIDelete, f.actCGIModify, f.actCGIUp, f.actCGIDown,
         [&] { return paths(f.Ini().CGIList); }},
        {"ISAPI", f.lstISAPI, f.edISAPIPath, f.actISAPIDelete, f.actISAPIModify, f.actISAPIUp, f.actISAPIDown,
         [&] { return paths(f.Ini().ISAPIList); }},
        {"ShellExec", f.lstShellExec, f.edShellExecPath, f.actShellExecDelete, f.actShellExecModify, f.actShellExecUp,
         f.actShellExecDown, [&] { return paths(f.Ini().ShellExecList); }},
        {"Directories", f.lstDirectories, f.edDirectoriesPath, f.actDirectoriesDelete, f.actDirectoriesModify,
         f.actDirectoriesUp, f.actDirectoriesDown, [&] { return paths(f.Ini().DirectoryList); }},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.prefix);
        const std::string first = p.model()[0], second = p.model()[1], third = p.model()[2];
        const std::string btn = std::string("btn") + p.prefix;
        // Enabled states of Delete, Modify, Up and Down.
        auto states = [&] {
            return std::vector<bool>{p.del->isEnabled(), p.modify->isEnabled(), p.up->isEnabled(), p.down->isEnabled()};
        };

        EXPECT_EQ(states(), (std::vector<bool>{false, false, false, false}));
        ClickRow(p.list, 1);
        EXPECT_EQ(Text(p.path), second);
        EXPECT_EQ(states(), (std::vector<bool>{true, true, true, true}));
        ClickRow(p.list, 0);
        EXPECT_EQ(Text(p.path), first);
        EXPECT_EQ(states(), (std::vector<bool>{true, true, false, true}));

        // The arrow keys walk down to the last row.
        p.list->setFocus();
        QTest::keyClick(p.list, Qt::Key_Down);
        QTest::keyClick(p.list, Qt::Key_Down);
        EXPECT_EQ(Text(p.path), third);
        EXPECT_EQ(states(), (std::vector<bool>{true, true, true, false}));

        // Up with the mouse moves the item and keeps it selected; Up again walks it to the top.
        ClickButton(&f, (btn + "Up").c_str());
        ClickButton(&f, (btn + "Up").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, first, second}));
        EXPECT_EQ(states(), (std::vector<bool>{true, true, false, true}));

        // Delete with the mouse on a row chosen with the keyboard.
        QTest::keyClick(p.list, Qt::Key_Down);
        EXPECT_EQ(Text(p.path), first);
        ClickButton(&f, (btn + "Delete").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, second}));
        EXPECT_EQ(states(), (std::vector<bool>{false, false, false, false}));

        // Modify with the mouse on a clicked row.
        ClickRow(p.list, 1);
        p.path->setText("changed");
        ClickButton(&f, (btn + "Modify").c_str());
        EXPECT_EQ(p.model(), (std::vector<std::string>{third, "changed"}));
    }
}

// After every Up, Down, Add and Delete the fields show the selected item, so
// that Modify right after it stores the item as it was; all with the mouse.
TEST_F(Dialog, ModifyAfterMovesAddAndDeleteKeepsEachItem) {
    TfrmMain& f = *form;
    const std::string in = dir / "moves.ini";
    WriteFile(in,
              "[CGI0]\nPath=php0\nExtensions=.a|.b\nParams=-f %s\n"
              "[CGI1]\nPath=php1\nExtensions=.c\nParams=-q %s\n"
              "[CGI2]\nPath=php2\nExtensions=.d|.e\nParams=%s\n"
              "[ISAPI0]\nPath=i0.so\nExtensions=.i0\n[ISAPI1]\nPath=i1.so\nExtensions=.i1|.j1\n"
              "[ISAPI2]\nPath=i2.so\nExtensions=.i2\n"
              "[ShellExec0]\nPath=s0\nParams=p0\nDefaultDir=d0\nShowModal=HIDE\nWait=100\nExecAndWait=1\n"
              "[ShellExec1]\nPath=s1\nParams=p1\nDefaultDir=d1\nShowModal=MAXIMIZE\nWait=2500\nExecAndWait=0\n"
              "[ShellExec2]\nPath=s2\nParams=p2\nDefaultDir=d2\nShowModal=SHOW\nWait=0\nExecAndWait=1\n");
    Open(in);

    auto join = [](const std::vector<std::string>& v) { return editor::JoinStrings(v); };
    struct Page {
        const char* button;  // the buttons' name prefix
        QListWidget* list;
        std::function<std::vector<std::string>()> items;  // every field of every item
        std::function<void()> fillNew;                      // fields of an item to add
        std::string added;                                  // that item as `items` shows it
    };
    const Page pages[] = {
        {"btnCGI", f.lstCGI,
         [&] {
             std::vector<std::string> out;
             for (int i = 0; i < f.Ini().CGIList.Count(); ++i) {
                 const auto& c = f.Ini().CGIList.Items(i);
                 out.push_back(c.Path + "," + join(c.Extensions) + "," + c.Params);
             }
             return out;
         },
         [&] {
             f.edCGIPath->setText("new");
             f.edCGIParams->setText("%s -n");
             dialogs->listAnswer = [](const std::string&) { return std::string(".n"); };
             ClickButton(&f, "btnCGIEx");
         },
         "new,.n,%s -n"},
        {"btnISAPI", f.lstISAPI,
         [&] {
             std::vector<std::string> out;
             for (int i = 0; i < f.Ini().ISAPIList.Count(); ++i) {
                 const auto& c = f.Ini().ISAPIList.Items(i);
                 out.push_back(c.Path + "," + join(c.Extensions));
             }
             return out;
         },
         [&] {
             f.edISAPIPath->setText("new.so");
             dialogs->listAnswer = [](const std::string&) { return std::string(".n"); };
             ClickButton(&f, "btnISAPIExtensions");
         },
         "new.so,.n"},
        {"btnShellExec", f.lstShellExec,
         [&] {
             std::vector<std::string> out;
             for (int i = 0; i < f.Ini().ShellExecList.Count(); ++i) {
                 const auto& s = f.Ini().ShellExecList.Items(i);
                 out.push_back(s.Path + "," + s.Params + "," + s.DefaultDir + "," + s.ShowModal + "," +
                               std::to_string(s.Wait) + "," + (s.ExecAndWait ? "wait" : "go"));
             }
             return out;
         },
         [&] {
             f.edShellExecPath->setText("new");
             f.edShellExecParams->setText("np");
             f.edShellExecDefaultDir->setText("nd");
             f.cmbShellExecShowModal->setCurrentIndex(3);
             f.edShellExecWait->setValue(700);
             f.chkShellExecExecAndWait->setChecked(false);
         },
         "new,np,nd,MINIMIZE,700,go"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.button);
        const std::string b = p.button;
        auto modify = [&] { ClickButton(&f, (b + "Modify").c_str()); };
        std::vector<std::string> want = p.items();
        ASSERT_EQ(want.size(), 3u);

        ClickRow(p.list, 1);
        ClickButton(&f, (b + "Up").c_str());
        modify();
        std::swap(want[0], want[1]);
        EXPECT_EQ(p.items(), want) << "Modify after Up";

        ClickRow(p.list, 0);
        ClickButton(&f, (b + "Down").c_str());
        modify();
        std::swap(want[0], want[1]);
        EXPECT_EQ(p.items(), want) << "Modify after Down";

        ClickRow(p.list, 2);  // the fields show an item; Add takes what they show then
        p.fillNew();
        ClickButton(&f, (b + "Add").c_str());
        modify();
        want.push_back(p.added);
        EXPECT_EQ(p.items(), want) << "Modify after Add";

        ClickRow(p.list, 0);
        ClickButton(&f, (b + "Delete").c_str());
        want.erase(want.begin());
        EXPECT_EQ(p.list->currentRow(), -1);
        modify();  // nothing selected: nothing happens
        ClickRow(p.list, 1);
        modify();
        EXPECT_EQ(p.items(), want) << "Modify after Delete";
    }

    // What the server reads back is what the pages show.
    const std::string text = Saved(dir / "out.ini");
    EXPECT_EQ(Key(text, "CGI0", "Path"), "php1");
    EXPECT_EQ(Key(text, "CGI0", "Extensions"), ".c");
    EXPECT_EQ(Key(text, "CGI0", "Params"), "-q %s");
    EXPECT_EQ(Key(text, "CGI3", "Path"), "<no section>");
    EXPECT_EQ(Key(text, "ShellExec1", "ShowModal"), "SHOW");
    EXPECT_EQ(Key(text, "ShellExec1", "ExecAndWait"), "1");
    EXPECT_EQ(Key(text, "ShellExec2", "Wait"), "700");
}
