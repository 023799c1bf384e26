#pragma once
// The options dialog: edits the encoder's PHP delimiter pairs as a two-column
// grid of begin and end texts.
#include "encoder/uEncLists.h"
#include "encoder/uListDialog.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace encoder {

class TfrmOption : public QDialog {
public:
    explicit TfrmOption(QWidget* parent = nullptr);

    // Header cells "Begin" and "End".
    void FormCreate();
    // One data row per pair in list order; an empty list leaves one empty row.
    void ListToGrid(const TPHPDelimitersList& pairs);
    // Replaces the pairs by the data rows whose two cells are both non-empty, top
    // to bottom, texts as typed. An edit still open in the grid is taken first.
    void GridToList(TPHPDelimitersList& pairs);
    // Appends an empty row.
    void btnAddClick();
    // Removes the current row (its successors move up); a single data row stays.
    void btnDeleteClick();

    // Finishes an edit still open in a cell, so that its text counts.
    void CommitEdit();

    QLabel* lbPHPDelimiter;
    QTableWidget* lstPHPDelimiter;
    QPushButton* btnAdd;
    QPushButton* btnDelete;
    QPushButton* btnClose;
};

// Shows the dialog on the pairs; however the dialog ends, the grid's rows become
// the new list.
void ShowOptions(TPHPDelimitersList& pairs, QWidget* parent = nullptr, const TModalRun& run = {});

}  // namespace encoder
