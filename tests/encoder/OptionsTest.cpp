// The delimiter options dialog: list to grid and back, Add and Delete, and that
// every way of ending the dialog applies the grid.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "encoder/uOptions.h"
#include "GuiApp.h"

using namespace encoder;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Texts(const TPHPDelimitersList& list) {
    Pairs out;
    for (const auto& p : list) out.emplace_back(p.BeginDelimiter, p.EndDelimiter);
    return out;
}

TPHPDelimitersList Three() { return {{"<?php", "?>"}, {"<%", "%>"}, {"<?", "?>"}}; }

void SetCell(TfrmOption& d, int row, int column, const QString& text) {
    auto* item = d.lstPHPDelimiter->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        d.lstPHPDelimiter->setItem(row, column, item);
    }
    item->setText(text);
}

}  // namespace

class OptionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }
};

TEST_F(OptionsTest, GridFollowsTheList) {
    TfrmOption d;
    EXPECT_EQ(d.windowTitle().toStdString(), "Zuvo Encoder Options");
    EXPECT_EQ(d.lstPHPDelimiter->horizontalHeaderItem(0)->text().toStdString(), "Begin");
    EXPECT_EQ(d.lstPHPDelimiter->horizontalHeaderItem(1)->text().toStdString(), "End");
    d.ListToGrid(Three());
    EXPECT_EQ(d.lstPHPDelimiter->rowCount(), 3);
    TPHPDelimitersList back;
    d.GridToList(back);
    EXPECT_EQ(Texts(back), Texts(Three()));

    // An empty list leaves one empty row, which gives an empty list again.
    d.ListToGrid({});
    EXPECT_EQ(d.lstPHPDelimiter->rowCount(), 1);
    back = Three();
    d.GridToList(back);
    EXPECT_TRUE(back.empty());
}

TEST_F(OptionsTest, DeleteRows) {
    struct Case {
        int current;
        Pairs want;
    } cases[] = {
        {0, {{"<%", "%>"}, {"<?", "?>"}}},
        {1, {{"<?php", "?>"}, {"<?", "?>"}}},
        {2, {{"<?php", "?>"}, {"<%", "%>"}}},
    };
    for (const auto& c : cases) {
        TfrmOption d;
        d.ListToGrid(Three());
        d.lstPHPDelimiter->setCurrentCell(c.current, 1);
        QTest::mouseClick(d.btnDelete, Qt::LeftButton);
        EXPECT_EQ(d.lstPHPDelimiter->rowCount(), 2);
        TPHPDelimitersList back;
        d.GridToList(back);
        EXPECT_EQ(Texts(back), c.want) << c.current;
    }

    // A single row stays; emptying one of its cells drops the pair.
    TfrmOption d;
    d.ListToGrid({{"<?", "?>"}});
    d.lstPHPDelimiter->setCurrentCell(0, 0);
    d.btnDeleteClick();
    EXPECT_EQ(d.lstPHPDelimiter->rowCount(), 1);
    TPHPDelimitersList back;
    d.GridToList(back);
    EXPECT_EQ(Texts(back), (Pairs{{"<?", "?>"}}));
    SetCell(d, 0, 1, "");
    d.GridToList(back);
    EXPECT_TRUE(back.empty());
}

TEST_F(OptionsTest, ShowOptionsAppliesTheGridHoweverItEnds) {
    // Add, type a pair with blanks kept, add an empty row, then the close box.
    TPHPDelimitersList pairs = {{"<?php", "?>"}, {"<?", "?>"}};
    ShowOptions(pairs, nullptr, [](QDialog& dd) {
        auto& d = static_cast<TfrmOption&>(dd);
        d.show();
        QTest::mouseClick(d.btnAdd, Qt::LeftButton);
        SetCell(d, 2, 0, " <script language=\"php\">");
        SetCell(d, 2, 1, "</script> ");
        QTest::mouseClick(d.btnAdd, Qt::LeftButton);
        d.close();
        return d.result();
    });
    EXPECT_EQ(Texts(pairs), (Pairs{{"<?php", "?>"}, {"<?", "?>"}, {" <script language=\"php\">", "</script> "}}));

    // A cell still being edited when the dialog ends counts as typed.
    ShowOptions(pairs, nullptr, [](QDialog& dd) {
        auto& d = static_cast<TfrmOption&>(dd);
        d.show();
        d.activateWindow();
        const QModelIndex cell = d.lstPHPDelimiter->model()->index(1, 1);
        d.lstPHPDelimiter->setCurrentIndex(cell);
        d.lstPHPDelimiter->edit(cell);
        QWidget* editor = d.lstPHPDelimiter->indexWidget(cell);
        EXPECT_NE(editor, nullptr);
        if (editor) {
            QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(editor, "!>");
        }
        QTest::mouseClick(d.btnClose, Qt::LeftButton);
        return d.result();
    });
    EXPECT_EQ(Texts(pairs), (Pairs{{"<?php", "?>"}, {"<?", "!>"}, {" <script language=\"php\">", "</script> "}}));

    // Bytes that are not UTF-8 survive a dialog that does not touch them.
    pairs = {{"<\xa7", "\xa7>"}};
    ShowOptions(pairs, nullptr, [](QDialog& d) {
        d.show();
        d.accept();
        return d.result();
    });
    EXPECT_EQ(Texts(pairs), (Pairs{{"<\xa7", "\xa7>"}}));
}
