// The list-editing dialog: the split and join rules of both list kinds, the
// dialog's handlers, and how ShowListDialog ends.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "encoder/uListDialog.h"
#include "GuiApp.h"

using namespace encoder;
using Items = std::vector<std::string>;

TEST(ListSplit, BothListKinds) {
    struct Case {
        const TListVariant* variant;
        std::string text;
        Items items;
    } cases[] = {
        {&EncoderListVariant, "*.php;*.php3;*.php4", {"*.php", "*.php3", "*.php4"}},
        {&EncoderListVariant, ";;*.php;", {"*.php"}},
        {&EncoderListVariant, ",*.php;,*.php3", {"*.php", "*.php3"}},
        {&EncoderListVariant, "*.php; *.php3", {"*.php", " *.php3"}},  // blanks are not skipped here
        {&EncoderListVariant, "a\r\nb\rc\n;d", {"a", "b", "c", "d"}},
        {&EncoderListVariant, "'a;b';\"c;d\"", {"'a;b'", "\"c;d\""}},
        {&EncoderListVariant, "a|b", {"a|b"}},
        {&EncoderListVariant, "", {}},
        {&EditorListVariant, "index.htm | index.php", {"index.htm ", "index.php"}},
        {&EditorListVariant, "||  a||b |", {"a", "b "}},
        {&EditorListVariant, ",a|b;c", {",a", "b;c"}},  // commas and ";" mean nothing here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitListItems(c.text, *c.variant), c.items) << c.text;
    }
}

TEST(ListSplit, JoinAddsOnlyTheSeparator) {
    EXPECT_EQ(JoinListItems({"*.php", " *.php3"}, EncoderListVariant), "*.php; *.php3");
    EXPECT_EQ(JoinListItems({"index.htm ", "index.php"}, EditorListVariant), "index.htm |index.php");
    EXPECT_EQ(JoinListItems({"one"}, EditorListVariant), "one");
    EXPECT_EQ(JoinListItems({}, EncoderListVariant), "");
}

class ListDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }

    // Shows the dialog, runs `work` on it and ends it with "Close".
    static TModalRun CloseAfter(std::function<void(TfrmListDialog&)> work) {
        return [work](QDialog& d) {
            auto& dialog = static_cast<TfrmListDialog&>(d);
            dialog.show();
            work(dialog);
            QTest::mouseClick(dialog.btnClose, Qt::LeftButton);
            return dialog.result();
        };
    }
};

TEST_F(ListDialogTest, ShowListDialogResults) {
    const auto nothing = [](TfrmListDialog&) {};
    EXPECT_EQ(ShowListDialog("*.php;*.php3;*.php4", EncoderListVariant, nullptr, CloseAfter(nothing)),
              "*.php;*.php3;*.php4");
    EXPECT_EQ(ShowListDialog(";;*.php;", EncoderListVariant, nullptr, CloseAfter(nothing)), "*.php");
    EXPECT_EQ(ShowListDialog("index.htm | index.php", EditorListVariant, nullptr, CloseAfter(nothing)),
              "index.htm |index.php");
    EXPECT_EQ(ShowListDialog("", EncoderListVariant, nullptr, CloseAfter(nothing)), "");
    // Bytes that are not UTF-8 come back as they were.
    EXPECT_EQ(ShowListDialog("caf\xe9.php;b", EncoderListVariant, nullptr, CloseAfter(nothing)), "caf\xe9.php;b");

    // An item typed with a separator inside comes back as two items next time.
    const std::string typed = ShowListDialog("a", EncoderListVariant, nullptr, CloseAfter([](TfrmListDialog& d) {
        d.edElement->setText("b;c");
        d.actAdd->trigger();
    }));
    EXPECT_EQ(typed, "a;b;c");
    EXPECT_EQ(SplitListItems(typed, EncoderListVariant), (Items{"a", "b", "c"}));
}

TEST_F(ListDialogTest, CloseBoxAndEnter) {
    // The close box gives back the text the dialog got, whatever was changed.
    const std::string kept = ShowListDialog("*.php;*.inc", EncoderListVariant, nullptr, [](QDialog& d) {
        auto& dialog = static_cast<TfrmListDialog&>(d);
        dialog.show();
        dialog.SelectIndex(0);
        dialog.actDelete->trigger();
        dialog.close();
        return dialog.result();
    });
    EXPECT_EQ(kept, "*.php;*.inc");

    // Enter in the edit presses "Close": the edits are taken.
    const std::string entered = ShowListDialog("*.php", EncoderListVariant, nullptr, [](QDialog& d) {
        auto& dialog = static_cast<TfrmListDialog&>(d);
        dialog.show();
        QTest::keyClicks(dialog.edElement, "*.inc");
        QTest::mouseClick(dialog.btnAdd, Qt::LeftButton);
        QTest::keyClick(dialog.edElement, Qt::Key_Return);
        return dialog.result();
    });
    EXPECT_EQ(entered, "*.php;*.inc");
}

TEST_F(ListDialogTest, AddModifyDelete) {
    TfrmListDialog d;
    d.show();
    d.SetItems({"a", "b"});

    // Blank texts are not added; others are added as typed, duplicates too.
    for (const char* text : {"", "  ", "\t"}) {
        d.edElement->setText(text);
        QTest::mouseClick(d.btnAdd, Qt::LeftButton);
    }
    EXPECT_EQ(d.Items(), (Items{"a", "b"}));
    d.edElement->setText(" c ");
    QTest::mouseClick(d.btnAdd, Qt::LeftButton);
    d.edElement->setText("a");
    d.actAdd->trigger();
    EXPECT_EQ(d.Items(), (Items{"a", "b", " c ", "a"}));

    // Clicking an item puts its text into the edit; Modify replaces it as typed.
    d.SelectIndex(1);
    EXPECT_EQ(d.edElement->text().toStdString(), "b");
    d.edElement->setText(" ");
    QTest::mouseClick(d.btnModify, Qt::LeftButton);
    EXPECT_EQ(d.Items()[1], "b");
    d.edElement->setText("B ");
    QTest::mouseClick(d.btnModify, Qt::LeftButton);
    EXPECT_EQ(d.Items(), (Items{"a", "B ", " c ", "a"}));

    // Delete removes the selected item and leaves nothing selected.
    QTest::mouseClick(d.btnDelete, Qt::LeftButton);
    EXPECT_EQ(d.Items(), (Items{"a", " c ", "a"}));
    EXPECT_EQ(d.SelectedIndex(), -1);
    EXPECT_FALSE(d.btnDelete->isEnabled());
    d.actDelete->trigger();  // nothing selected: nothing happens
    d.actModify->trigger();
    EXPECT_EQ(d.Items(), (Items{"a", " c ", "a"}));
}

TEST_F(ListDialogTest, UpDownKeepTheSelection) {
    TfrmListDialog d;
    d.show();
    d.SetItems({"1", "2", "3"});
    d.SelectIndex(2);
    d.edElement->setText("typed");
    QTest::mouseClick(d.btnUp, Qt::LeftButton);
    EXPECT_EQ(d.Items(), (Items{"1", "3", "2"}));
    EXPECT_EQ(d.SelectedIndex(), 1);
    d.actUp->trigger();
    EXPECT_EQ(d.Items(), (Items{"3", "1", "2"}));
    EXPECT_EQ(d.SelectedIndex(), 0);
    d.actUp->trigger();  // first already: nothing moves
    EXPECT_EQ(d.Items(), (Items{"3", "1", "2"}));
    EXPECT_EQ(d.edElement->text().toStdString(), "typed");  // moving is no click on another item
    QTest::mouseClick(d.btnDown, Qt::LeftButton);
    d.actDown->trigger();
    EXPECT_EQ(d.Items(), (Items{"1", "2", "3"}));
    EXPECT_EQ(d.SelectedIndex(), 2);
    d.actDown->trigger();  // last already
    EXPECT_EQ(d.Items(), (Items{"1", "2", "3"}));
}

TEST_F(ListDialogTest, EnabledActions) {
    TfrmListDialog d;
    d.SetItems({"1", "2", "3"});
    struct Case {
        int selected;
        bool del, up, down;
    } cases[] = {{-1, false, false, false}, {0, true, false, true}, {1, true, true, true}, {2, true, true, false}};
    for (const auto& c : cases) {
        d.SelectIndex(c.selected);
        EXPECT_TRUE(d.actAdd->isEnabled());
        EXPECT_EQ(d.actDelete->isEnabled(), c.del) << c.selected;
        EXPECT_EQ(d.btnModify->isEnabled(), c.del) << c.selected;
        EXPECT_EQ(d.actUp->isEnabled(), c.up) << c.selected;
        EXPECT_EQ(d.btnDown->isEnabled(), c.down) << c.selected;
    }
    d.SetItems({"only"});
    d.SelectIndex(0);
    EXPECT_FALSE(d.actUp->isEnabled());
    EXPECT_FALSE(d.actDown->isEnabled());
}
