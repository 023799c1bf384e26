/*
 * Provides a modal dialog that edits a list of strings while keeping each item's raw bytes.
 * ShowListDialog splits the caller's text into items with SplitListItems and loads them with
 * SetItems. It runs the dialog through RunModal and, only when the dialog is accepted, joins
 * Items() back with JoinListItems. Inside the dialog, buttons trigger QActions, and
 * ActionListUpdate enables those actions from SelectedIndex. The changing_ flag is raised around
 * changes the code makes to the list, so that row changes then do not copy an item into the edit
 * box.
 */
#include "encoder/uListDialog.h"

#include <QAction>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>

#include "platform/CodePage.h"
#include "platform/StrUtils.h"

namespace encoder {
namespace {

// Items that are not UTF-8 are Windows-1252 text and shown as such.
QString ToQ(const std::string& s) {
    // The conversion only affects the shown text; MakeItem stores the original bytes unchanged.
    const std::string utf8 = plat::IsUtf8(s) ? s : plat::Cp1252ToUtf8(s);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
std::string FromQ(const QString& s) { return s.toUtf8().toStdString(); }

// Each row keeps the item's bytes beside its shown text, so that items the user
// does not touch come back byte for byte whatever their encoding.
constexpr int BytesRole = Qt::UserRole;

// The item is returned without a list; addItem or insertItem gives it to the list widget.
QListWidgetItem* MakeItem(const std::string& bytes) {
    auto* item = new QListWidgetItem(ToQ(bytes));
    item->setData(BytesRole, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return item;
}

std::string ItemBytes(const QListWidgetItem* item) { return item->data(BytesRole).toByteArray().toStdString(); }

// A push button that mirrors an action: clicking triggers it, and it is enabled
// only while the action is.
void BindButton(QPushButton* button, QAction* action) {
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    // QAction::changed also fires when the action is enabled or disabled, so the button follows
    // that state.
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    // The current state is copied once here, because a state set before the connection emits
    // nothing.
    button->setEnabled(action->isEnabled());
}

}  // namespace

std::vector<std::string> SplitListItems(std::string_view text, const TListVariant& variant) {
    std::vector<std::string> items;
    plat::ExtractStrings(variant.Separators, variant.Skip, text, items);
    return items;
}

std::string JoinListItems(const std::vector<std::string>& items, const TListVariant& variant) {
    std::string text;
    // Only the first separator character joins the items, so separators ";," with items {"a","b"}
    // give "a;b". Empty Separators concatenate the items.
    const std::string_view separator = std::string_view(variant.Separators).substr(0, 1);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

// A non-empty run replaces exec() and its return code is used; an empty one runs the dialog
// normally.
int RunModal(QDialog& dialog, const TModalRun& run) { return run ? run(dialog) : dialog.exec(); }

TfrmListDialog::TfrmListDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("List Dialog"));
    resize(298, 383);

    grpList = new QGroupBox(QStringLiteral(" List "), this);
    lstElements = new QListWidget(grpList);
    lstElements->setSelectionMode(QAbstractItemView::SingleSelection);
    btnUp = new QToolButton(grpList);
    btnUp->setArrowType(Qt::UpArrow);
    btnDown = new QToolButton(grpList);
    btnDown->setArrowType(Qt::DownArrow);
    edElement = new QLineEdit(grpList);
    btnAdd = new QPushButton(QStringLiteral("&Add"), grpList);
    btnDelete = new QPushButton(QStringLiteral("&Delete"), grpList);
    btnModify = new QPushButton(QStringLiteral("&Modify"), grpList);
    btnClose = new QPushButton(QStringLiteral("Close"), this);
    // The other buttons are not auto-default, so Enter goes to Close rather than to whichever
    // button has focus.
    btnClose->setDefault(true);
    for (QPushButton* b : {btnAdd, btnDelete, btnModify}) b->setAutoDefault(false);

    actAdd = new QAction(QStringLiteral("&Add"), this);
    actDelete = new QAction(QStringLiteral("&Delete"), this);
    actModify = new QAction(QStringLiteral("&Modify"), this);
    actUp = new QAction(QStringLiteral("Up"), this);
    actDown = new QAction(QStringLiteral("Down"), this);
    btnUp->setDefaultAction(actUp);
    btnDown->setDefaultAction(actDown);
    btnUp->setArrowType(Qt::UpArrow);
    btnDown->setArrowType(Qt::DownArrow);
    BindButton(btnAdd, actAdd);
    BindButton(btnDelete, actDelete);
    BindButton(btnModify, actModify);

    auto* arrows = new QVBoxLayout;
    arrows->addStretch();
    arrows->addWidget(btnUp);
    arrows->addWidget(btnDown);
    arrows->addStretch();
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(lstElements);
    listRow->addLayout(arrows);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnDelete);
    buttons->addWidget(btnModify);
    auto* group = new QVBoxLayout(grpList);
    group->addLayout(listRow);
    group->addWidget(edElement);
    group->addLayout(buttons);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(btnClose);
    auto* main = new QVBoxLayout(this);
    main->addWidget(grpList);
    main->addLayout(bottom);

    // The edit box follows keyboard row changes unless the code itself is changing the list; the
    // actions are refreshed either way.
    connect(lstElements, &QListWidget::currentRowChanged, this, [this] {
        if (!changing_) lstElementsClick();
        ActionListUpdate();
    });
    // Clicking the row that is already current fires no currentRowChanged, so the click copies the
    // item here.
    connect(lstElements, &QListWidget::itemClicked, this, [this] { lstElementsClick(); });
    // The selection can change without the current row changing, as after clearSelection, so the
    // actions are refreshed here too.
    connect(lstElements, &QListWidget::itemSelectionChanged, this, [this] { ActionListUpdate(); });
    connect(actAdd, &QAction::triggered, this, [this] { actAddExecute(); });
    connect(actDelete, &QAction::triggered, this, [this] { actDeleteExecute(); });
    connect(actModify, &QAction::triggered, this, [this] { actModifyExecute(); });
    connect(actUp, &QAction::triggered, this, [this] { actUpExecute(); });
    connect(actDown, &QAction::triggered, this, [this] { actDownExecute(); });
    // Only Close accepts. Escape or the window's close box rejects, and ShowListDialog then
    // returns the original text.
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    ActionListUpdate();

    // The dialog is centred on the primary screen when one exists; otherwise it keeps its default
    // position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TfrmListDialog::SetItems(const std::vector<std::string>& items) {
    // The flag keeps the clearing and filling of the list from overwriting the edit box.
    changing_ = true;
    lstElements->clear();
    for (const std::string& item : items) lstElements->addItem(MakeItem(item));
    changing_ = false;
    ActionListUpdate();
}

std::vector<std::string> TfrmListDialog::Items() const {
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(lstElements->count()));
    // The stored bytes are returned, not the shown text, so untouched items come back exactly as
    // given.
    for (int i = 0; i < lstElements->count(); ++i) items.push_back(ItemBytes(lstElements->item(i)));
    return items;
}

int TfrmListDialog::SelectedIndex() const {
    const int row = lstElements->currentRow();
    // A current row alone is not enough: after clearSelection the row can stay current with
    // nothing selected, and that counts as no selection.
    if (row < 0 || row >= lstElements->count() || !lstElements->item(row)->isSelected()) return -1;
    return row;
}

void TfrmListDialog::SelectIndex(int index) {
    if (index < 0 || index >= lstElements->count()) {
        lstElements->setCurrentRow(-1);
        lstElements->clearSelection();
    } else {
        // ClearAndSelect makes the row both current and selected, which SelectedIndex requires.
        lstElements->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    }
    ActionListUpdate();
}

void TfrmListDialog::lstElementsClick() {
    const int index = SelectedIndex();
    if (index >= 0) edElement->setText(lstElements->item(index)->text());
}

void TfrmListDialog::ActionListUpdate() {
    const int index = SelectedIndex();
    const bool selected = index >= 0;
    actAdd->setEnabled(true);
    actDelete->setEnabled(selected);
    actModify->setEnabled(selected);
    actUp->setEnabled(selected && index > 0);
    // For example, with 3 items, index 0 disables Up and index 2 disables Down.
    actDown->setEnabled(selected && index < lstElements->count() - 1);
}

void TfrmListDialog::actAddExecute() {
    const std::string text = FromQ(edElement->text());
    // Text that is blank after trimming is ignored; otherwise the untrimmed text is appended and
    // the selection stays as it was.
    if (plat::Trim(text).empty()) return;
    lstElements->addItem(MakeItem(text));
    ActionListUpdate();
}

void TfrmListDialog::actDeleteExecute() {
    const int index = SelectedIndex();
    if (index < 0) return;
    changing_ = true;
    // takeItem hands ownership back, so the item is deleted here.
    delete lstElements->takeItem(index);
    // As in a plain list box, nothing is selected after a removal.
    lstElements->setCurrentRow(-1);
    lstElements->clearSelection();
    changing_ = false;
    ActionListUpdate();
}

void TfrmListDialog::actModifyExecute() {
    const int index = SelectedIndex();
    std::string text = FromQ(edElement->text());
    if (index < 0 || plat::Trim(text).empty()) return;
    QListWidgetItem* item = lstElements->item(index);
    // An item that stays as it was keeps its bytes; a changed Windows-1252
    // item stays in that encoding when it can.
    const std::string before = ItemBytes(item);
    // The QStrings are compared, so a Windows-1252 item whose shown text is untouched keeps its
    // exact bytes.
    if (edElement->text() == item->text()) {
        text = before;
    } else if (!plat::IsUtf8(before)) {
        // When the edited text cannot be expressed in Windows-1252, no value comes back and the
        // item is stored as UTF-8.
        if (std::optional<std::string> cp = plat::Utf8ToCp1252(text)) text = *cp;
    }
    // Both the shown text and the stored bytes change, and the selection stays on the same row.
    item->setText(ToQ(text));
    item->setData(BytesRole, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void TfrmListDialog::actUpExecute() {
    const int index = SelectedIndex();
    // These guards give MoveSelected a selected row that has a neighbour in that direction.
    if (index > 0) MoveSelected(-1);
}

void TfrmListDialog::actDownExecute() {
    const int index = SelectedIndex();
    if (index >= 0 && index < lstElements->count() - 1) MoveSelected(1);
}

void TfrmListDialog::MoveSelected(int delta) {
    const int index = SelectedIndex();
    changing_ = true;
    QListWidgetItem* item = lstElements->takeItem(index);
    // The item is taken out and put back at index + delta, then made current and selected again
    // while changing_ keeps the edit box as it is.
    lstElements->insertItem(index + delta, item);
    lstElements->setCurrentRow(index + delta, QItemSelectionModel::ClearAndSelect);
    changing_ = false;
    ActionListUpdate();
}

std::string ShowListDialog(const std::string& text, const TListVariant& variant, QWidget* parent,
                           const TModalRun& run) {
    // The dialog lives on the stack for this one call, and the parent is only passed to QDialog.
    TfrmListDialog dialog(parent);
    dialog.SetItems(SplitListItems(text, variant));
    // Any result other than Accepted returns the input unchanged, whatever was edited.
    if (RunModal(dialog, run) != QDialog::Accepted) return text;
    // Because only the first separator joins the items, splitting and rejoining can replace other
    // separator characters in the text.
    return JoinListItems(dialog.Items(), variant);
}

}  // namespace encoder
