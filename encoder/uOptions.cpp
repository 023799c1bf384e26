/*
 * Builds a tool dialog that edits PHP delimiter pairs in a two-column grid and carries them in and
 * out of a TPHPDelimitersList. ShowOptions fills the grid with ListToGrid, runs the dialog
 * modally, then reads the grid back with GridToList however the dialog closed. Each cell keeps the
 * bytes it was loaded with, so an untouched cell returns exactly those bytes even when local 8-bit
 * decoding would not round-trip them. Add, Delete and GridToList first commit any open cell
 * editor, so text still being typed counts before rows change or are read.
 */
#include "encoder/uOptions.h"

#include <algorithm>

#include <QAbstractItemDelegate>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

namespace encoder {
namespace {

// The cell keeps the bytes it was given beside the text it shows (OriginalRole):
// a cell the user did not change gives back its bytes unchanged.
constexpr int BytesRole = Qt::UserRole;
constexpr int OriginalRole = Qt::UserRole + 1;

// Shows the bytes decoded from the local 8-bit encoding, but also stores the raw bytes and the
// shown text as it was at load time, so CellText can later tell whether the user changed it.
QTableWidgetItem* MakeCell(const std::string& bytes) {
    const QString text = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    auto* item = new QTableWidgetItem(text);
    item->setData(BytesRole, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    item->setData(OriginalRole, text);
    return item;
}

std::string CellText(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = grid->item(row, column);
    if (!item) return {};
    const QString text = item->text();
    // The stored bytes are returned only while the text still equals its load-time text; an edited
    // cell, or one typed into an added row (no OriginalRole), is re-encoded from its text.
    if (item->data(OriginalRole).isValid() && item->data(OriginalRole).toString() == text) {
        return item->data(BytesRole).toByteArray().toStdString();
    }
    return text.toLocal8Bit().toStdString();
}

}  // namespace

TfrmOption::TfrmOption(QWidget* parent) : QDialog(parent) {
    setWindowFlag(Qt::Tool);
    setWindowTitle(QStringLiteral("Zuvo Encoder Options"));
    resize(576, 360);

    lbPHPDelimiter = new QLabel(QStringLiteral("PHP Delimiter"), this);
    lstPHPDelimiter = new QTableWidget(1, 2, this);
    lstPHPDelimiter->verticalHeader()->hide();
    // Row height follows the font but never drops below 16 pixels; a 13-pixel font gives 17.
    lstPHPDelimiter->verticalHeader()->setDefaultSectionSize(std::max(16, fontMetrics().height() + 4));
    lstPHPDelimiter->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    lstPHPDelimiter->setShowGrid(true);
    lstPHPDelimiter->setSelectionMode(QAbstractItemView::ContiguousSelection);
    lstPHPDelimiter->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                                     QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    lbPHPDelimiter->setBuddy(lstPHPDelimiter);

    btnAdd = new QPushButton(QStringLiteral("&Add"), this);
    btnDelete = new QPushButton(QStringLiteral("&Delete"), this);
    btnClose = new QPushButton(QStringLiteral("&Close"), this);
    btnAdd->setAutoDefault(false);
    btnDelete->setAutoDefault(false);
    // Only Close acts as the default button; Add and Delete are not auto-default, so focusing them
    // does not move Enter onto them.
    btnClose->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnDelete);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto* main = new QVBoxLayout(this);
    main->addWidget(lbPHPDelimiter);
    main->addWidget(lstPHPDelimiter);
    main->addLayout(buttons);

    connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
    connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);

    FormCreate();
    lstPHPDelimiter->setCurrentCell(0, 0);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TfrmOption::FormCreate() {
    lstPHPDelimiter->setHorizontalHeaderLabels({QStringLiteral("Begin"), QStringLiteral("End")});
}

void TfrmOption::ListToGrid(const TPHPDelimitersList& pairs) {
    // Cutting the grid to one row drops every other row's items, and deleting row 0's two items
    // empties it, so an empty list leaves one blank row. Each pair fills the last row and grows
    // the grid only when another pair follows, so no blank row trails: three pairs end with
    // exactly three rows.
    lstPHPDelimiter->setRowCount(1);
    for (int c = 0; c < 2; ++c) delete lstPHPDelimiter->takeItem(0, c);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const int row = lstPHPDelimiter->rowCount() - 1;
        lstPHPDelimiter->setItem(row, 0, MakeCell(pairs[i].BeginDelimiter));
        lstPHPDelimiter->setItem(row, 1, MakeCell(pairs[i].EndDelimiter));
        if (i + 1 < pairs.size()) lstPHPDelimiter->setRowCount(row + 2);
    }
    lstPHPDelimiter->setCurrentCell(0, 0);
}

void TfrmOption::GridToList(TPHPDelimitersList& pairs) {
    CommitEdit();
    pairs.clear();
    for (int row = 0; row < lstPHPDelimiter->rowCount(); ++row) {
        std::string begin = CellText(lstPHPDelimiter, row, 0);
        std::string end = CellText(lstPHPDelimiter, row, 1);
        // A row with either cell empty is dropped without notice, so blank and half-filled rows
        // vanish from the list.
        if (!begin.empty() && !end.empty()) pairs.push_back({std::move(begin), std::move(end)});
    }
}

void TfrmOption::btnAddClick() {
    CommitEdit();
    lstPHPDelimiter->setRowCount(lstPHPDelimiter->rowCount() + 1);
}

void TfrmOption::btnDeleteClick() {
    CommitEdit();
    const int current = lstPHPDelimiter->currentRow();
    const int last = lstPHPDelimiter->rowCount() - 1;
    // With no current row there is nothing to delete.
    if (current < 0 || current > last) return;
    // Moves each item below the current row up by one row; where the lower cell has no item, the
    // upper item is deleted so no stale text stays behind. Deleting row 0 of A, B, C leaves B, C
    // and an emptied third row, which is then removed.
    for (int row = current + 1; row <= last; ++row) {
        for (int c = 0; c < 2; ++c) {
            QTableWidgetItem* below = lstPHPDelimiter->takeItem(row, c);
            if (below) {
                lstPHPDelimiter->setItem(row - 1, c, below);
            } else {
                delete lstPHPDelimiter->takeItem(row - 1, c);
            }
        }
    }
    // The grid never goes below one row; with a single row the loop did not run, so that row
    // stays, its cells included.
    if (lstPHPDelimiter->rowCount() > 1) lstPHPDelimiter->removeRow(last);
}

void TfrmOption::CommitEdit() {
    const QModelIndex index = lstPHPDelimiter->currentIndex();
    if (!index.isValid()) return;
    // The view hands an open cell editor out as the index's widget.
    QWidget* editor = lstPHPDelimiter->indexWidget(index);
    if (!editor) return;
    QAbstractItemDelegate* delegate = lstPHPDelimiter->itemDelegateForIndex(index);
    // commitData must come first: it writes the editor's text into the item, and closeEditor then
    // removes the editor, which would otherwise discard the typed text.
    emit delegate->commitData(editor);
    emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void ShowOptions(TPHPDelimitersList& pairs, QWidget* parent, const TModalRun& run) {
    TfrmOption dialog(parent);
    dialog.ListToGrid(pairs);
    RunModal(dialog, run);
    // Runs after the modal loop whatever the dialog's result, so closing it in any way keeps the
    // edits.
    dialog.GridToList(pairs);
}

}  // namespace encoder
