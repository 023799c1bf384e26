// The settings dialog's item pages: the list boxes of CGI interpreters, ISAPI
// extensions, external programs and folders, their detail fields and commands.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "editor/uMain.h"
#include "editor/uMainControls.h"
#include "encoder/uListDialog.h"
#include "platform/StrUtils.h"

namespace editor {

namespace {
// Returns the index of the row that is both current and selected and within the model's count,
// otherwise -1. A current but unselected row counts as none, so commands act only on a highlighted
// row.
int SelectedRow(const QListWidget* list, int count) {
    const int row = list->currentRow();
    return row >= 0 && row < count && list->currentItem() && list->currentItem()->isSelected() ? row : -1;
}

// Splits the field's text into separate extension items in the editor's list format.
std::vector<std::string> ExtensionItems(const QLineEdit* field) {
    return encoder::SplitListItems(EditBytes(field), encoder::EditorListVariant);
}
}  // namespace

void TfrmMain::SelectRow(QListWidget* list, int row) {
    // Set while the code moves the selection, so the selection handlers from ConnectRules skip
    // their field load; the loop below loads the fields once.
    programmatic_ = true;
    list->setCurrentRow(row);
    programmatic_ = false;
    // The fields show the item now selected, as a click on its row would, so
    // that Modify after Add, Up or Down keeps the item's values.
    const std::pair<QListWidget*, void (TfrmMain::*)()> shows[] = {
        {lstCGI, &TfrmMain::lstCGIClick},
        {lstISAPI, &TfrmMain::lstISAPIClick},
        {lstShellExec, &TfrmMain::lstShellExecClick},
        {lstDirectories, &TfrmMain::lstDirectoriesClick},
    };
    // Only the show handler of the list passed in runs; a list not in the table only gets the
    // button update.
    for (const auto& [box, show] : shows)
        if (box == list) (this->*show)();
    // The buttons follow the new row.
    ActionListUpdate();
}

void TfrmMain::ActionListUpdate() {
    // Delete and Modify are enabled on any selected row, Up from the second row, and Down up to
    // the last but one. With 3 items and row 2 selected, Up is on and Down is off.
    auto states = [](const QListWidget* list, int count, QAction* del, QAction* modify, QAction* up, QAction* down) {
        const int row = SelectedRow(list, count);
        del->setEnabled(row >= 0);
        modify->setEnabled(row >= 0);
        up->setEnabled(row > 0);
        down->setEnabled(row >= 0 && row < count - 1);
    };
    states(lstCGI, ini_->CGIList.Count(), actCGIDelete, actCGIModify, actCGIUp, actCGIDown);
    states(lstISAPI, ini_->ISAPIList.Count(), actISAPIDelete, actISAPIModify, actISAPIUp, actISAPIDown);
    states(lstShellExec, ini_->ShellExecList.Count(), actShellExecDelete, actShellExecModify, actShellExecUp,
           actShellExecDown);
    states(lstDirectories, ini_->DirectoryList.Count(), actDirectoriesDelete, actDirectoriesModify, actDirectoriesUp,
           actDirectoriesDown);
    // Add needs no selection; it takes whatever the fields hold.
    for (QAction* a : {actCGIAdd, actISAPIAdd, actShellExecAdd, actDirectoriesAdd}) a->setEnabled(true);
}

// One family of handlers for the four pages: refresh the list box from the
// model, show the clicked item, and the five commands.
namespace {
// Each row shows only the item's Path, and row i is item i of the model.
template <class List>
void FillListBox(QListWidget* box, const List& list) {
    box->clear();
    for (int i = 0; i < list.Count(); ++i) box->addItem(ToQ(list.Items(i).Path));
}

}  // namespace

// Removes the selected item from the model and rebuilds the page, which clears the fields and the
// selection. Without a selection nothing happens.
template <class List>
void TfrmMain::DeleteSelected(List& list, QListWidget* box, void (TfrmMain::*refresh)()) {
    const int row = SelectedRow(box, list.Count());
    if (row < 0) return;
    list.Delete(row);
    (this->*refresh)();
}

// Moves the selected item by delta and keeps it selected at its new row. Row 0 with delta -1 gives
// to = -1, and nothing happens; the same goes for Down on the last row.
template <class List>
void TfrmMain::MoveSelected(List& list, QListWidget* box, int delta, void (TfrmMain::*refresh)()) {
    const int row = SelectedRow(box, list.Count());
    const int to = row + delta;
    if (row < 0 || to < 0 || to >= list.Count()) return;
    list.Move(row, to);
    (this->*refresh)();
    // The refresh has cleared the selection; this selects the moved item again and reloads its
    // fields.
    SelectRow(box, to);
}

// CGI
void TfrmMain::RefreshCGIList() {
    // Filling the box changes its selection; the flag keeps those changes from loading fields that
    // are cleared right after.
    programmatic_ = true;
    FillListBox(lstCGI, ini_->CGIList);
    programmatic_ = false;
    SetEditBytes(edCGIPath, "");
    SetEditBytes(edCGIParams, "");
    SetEditBytes(edCGIExtensions, "");
    ActionListUpdate();
}

// Copies the selected item into the fields; its extensions are joined into one text for the single
// field.
void TfrmMain::lstCGIClick() {
    const int row = SelectedRow(lstCGI, ini_->CGIList.Count());
    if (row < 0) return;
    const TCGI& item = ini_->CGIList.Items(row);
    SetEditBytes(edCGIPath, item.Path);
    SetEditBytes(edCGIParams, item.Params);
    SetEditBytes(edCGIExtensions, JoinStrings(item.Extensions));
}

// Builds a new item from the fields, appends it, rebuilds the list and selects the new last row,
// which shows the stored values back in the fields.
void TfrmMain::actCGIAddExecute() {
    auto item = std::make_unique<TCGI>();
    item->Path = EditBytes(edCGIPath);
    item->Params = EditBytes(edCGIParams);
    item->Extensions = ExtensionItems(edCGIExtensions);
    ini_->CGIList.Add(std::move(item));
    RefreshCGIList();
    SelectRow(lstCGI, ini_->CGIList.Count() - 1);
}

// Writes the fields over the selected item; the refresh then clears the fields and the selection.
void TfrmMain::actCGIModifyExecute() {
    const int row = SelectedRow(lstCGI, ini_->CGIList.Count());
    if (row < 0) return;
    TCGI& item = ini_->CGIList.Items(row);
    item.Path = EditBytes(edCGIPath);
    item.Params = EditBytes(edCGIParams);
    item.Extensions = ExtensionItems(edCGIExtensions);
    RefreshCGIList();
}

// Delete and the moves share the templates above, given this page's model list and refresh.
void TfrmMain::actCGIDeleteExecute() { DeleteSelected(ini_->CGIList, lstCGI, &TfrmMain::RefreshCGIList); }

void TfrmMain::actCGIUpExecute() { MoveSelected(ini_->CGIList, lstCGI, -1, &TfrmMain::RefreshCGIList); }

void TfrmMain::actCGIDownExecute() { MoveSelected(ini_->CGIList, lstCGI, +1, &TfrmMain::RefreshCGIList); }

// ISAPI
void TfrmMain::RefreshISAPIList() {
    programmatic_ = true;
    FillListBox(lstISAPI, ini_->ISAPIList);
    programmatic_ = false;
    SetEditBytes(edISAPIPath, "");
    SetEditBytes(edISAPIExtensions, "");
    ActionListUpdate();
}

void TfrmMain::lstISAPIClick() {
    const int row = SelectedRow(lstISAPI, ini_->ISAPIList.Count());
    if (row < 0) return;
    // Same as the CGI page, without parameters.
    const TISAPI& item = ini_->ISAPIList.Items(row);
    SetEditBytes(edISAPIPath, item.Path);
    SetEditBytes(edISAPIExtensions, JoinStrings(item.Extensions));
}

void TfrmMain::actISAPIAddExecute() {
    auto item = std::make_unique<TISAPI>();
    item->Path = EditBytes(edISAPIPath);
    item->Extensions = ExtensionItems(edISAPIExtensions);
    ini_->ISAPIList.Add(std::move(item));
    RefreshISAPIList();
    SelectRow(lstISAPI, ini_->ISAPIList.Count() - 1);
}

void TfrmMain::actISAPIModifyExecute() {
    const int row = SelectedRow(lstISAPI, ini_->ISAPIList.Count());
    if (row < 0) return;
    TISAPI& item = ini_->ISAPIList.Items(row);
    item.Path = EditBytes(edISAPIPath);
    item.Extensions = ExtensionItems(edISAPIExtensions);
    RefreshISAPIList();
}

void TfrmMain::actISAPIDeleteExecute() { DeleteSelected(ini_->ISAPIList, lstISAPI, &TfrmMain::RefreshISAPIList); }

void TfrmMain::actISAPIUpExecute() { MoveSelected(ini_->ISAPIList, lstISAPI, -1, &TfrmMain::RefreshISAPIList); }

void TfrmMain::actISAPIDownExecute() { MoveSelected(ini_->ISAPIList, lstISAPI, +1, &TfrmMain::RefreshISAPIList); }

// External Software
void TfrmMain::RefreshShellExecList() {
    programmatic_ = true;
    FillListBox(lstShellExec, ini_->ShellExecList);
    programmatic_ = false;
    SetEditBytes(edShellExecPath, "");
    SetEditBytes(edShellExecParams, "");
    SetEditBytes(edShellExecDefaultDir, "");
    // -1 leaves the combo box with no entry.
    cmbShellExecShowModal->setCurrentIndex(-1);
    // Shows 0 and clears the edited flag, so an untouched field stores 0.
    edShellExecWait->SetStored(0);
    // Cleared with the other fields, so that the next Add does not take the
    // last item's tick unseen.
    chkShellExecExecAndWait->setChecked(false);
    ActionListUpdate();
}

void TfrmMain::lstShellExecClick() {
    const int row = SelectedRow(lstShellExec, ini_->ShellExecList.Count());
    if (row < 0) return;
    const TShellExec& item = ini_->ShellExecList.Items(row);
    SetEditBytes(edShellExecPath, item.Path);
    SetEditBytes(edShellExecParams, item.Params);
    SetEditBytes(edShellExecDefaultDir, item.DefaultDir);
    // Compares the stored text with each entry, ignoring case. The last match wins, and no match
    // leaves the box empty (-1).
    int entry = -1;
    for (int i = 0; i < cmbShellExecShowModal->count(); ++i)
        if (plat::SameText(FromQ(cmbShellExecShowModal->itemText(i)), item.ShowModal)) entry = i;
    cmbShellExecShowModal->setCurrentIndex(entry);
    edShellExecWait->SetStored(item.Wait);
    chkShellExecExecAndWait->setChecked(item.ExecAndWait);
}

namespace {
// Copies every shell-exec field into item; Add and Modify both use it, so both store the same
// fields.
void FillShellExec(TShellExec& item, const QLineEdit* path, const QLineEdit* params, const QLineEdit* dir,
                   const QComboBox* showModal, const TNumberEdit* wait, const QCheckBox* execAndWait) {
    item.Path = EditBytes(path);
    item.Params = EditBytes(params);
    item.DefaultDir = EditBytes(dir);
    // With no entry chosen, ShowModal is stored empty rather than taking the combo's text.
    item.ShowModal = showModal->currentIndex() >= 0 ? FromQ(showModal->currentText()) : std::string();
    // Stored returns the loaded value unless the user changed the number.
    item.Wait = wait->Stored();
    item.ExecAndWait = execAndWait->isChecked();
}
}  // namespace

void TfrmMain::actShellExecAddExecute() {
    auto item = std::make_unique<TShellExec>();
    FillShellExec(*item, edShellExecPath, edShellExecParams, edShellExecDefaultDir, cmbShellExecShowModal,
                  edShellExecWait, chkShellExecExecAndWait);
    // The model takes ownership of the new item.
    ini_->ShellExecList.Add(std::move(item));
    RefreshShellExecList();
    SelectRow(lstShellExec, ini_->ShellExecList.Count() - 1);
}

void TfrmMain::actShellExecModifyExecute() {
    const int row = SelectedRow(lstShellExec, ini_->ShellExecList.Count());
    if (row < 0) return;
    FillShellExec(ini_->ShellExecList.Items(row), edShellExecPath, edShellExecParams, edShellExecDefaultDir,
                  cmbShellExecShowModal, edShellExecWait, chkShellExecExecAndWait);
    RefreshShellExecList();
}

void TfrmMain::actShellExecDeleteExecute() {
    DeleteSelected(ini_->ShellExecList, lstShellExec, &TfrmMain::RefreshShellExecList);
}

void TfrmMain::actShellExecUpExecute() {
    MoveSelected(ini_->ShellExecList, lstShellExec, -1, &TfrmMain::RefreshShellExecList);
}

void TfrmMain::actShellExecDownExecute() {
    MoveSelected(ini_->ShellExecList, lstShellExec, +1, &TfrmMain::RefreshShellExecList);
}

// Directories
void TfrmMain::RefreshDirectoriesList() {
    programmatic_ = true;
    FillListBox(lstDirectories, ini_->DirectoryList);
    programmatic_ = false;
    SetEditBytes(edDirectoriesPath, "");
    // Both ticks are cleared with the path, so an Add after a refresh starts from unticked boxes.
    chkDirectoriesShutdown->setChecked(false);
    chkDirectoriesStart->setChecked(false);
    ActionListUpdate();
}

// Shows the selected folder's path and its start-up and shutdown ticks.
void TfrmMain::lstDirectoriesClick() {
    const int row = SelectedRow(lstDirectories, ini_->DirectoryList.Count());
    if (row < 0) return;
    const THTTPDirectory& item = ini_->DirectoryList.Items(row);
    chkDirectoriesShutdown->setChecked(item.ClearOnShutDown);
    chkDirectoriesStart->setChecked(item.ClearOnStartUp);
    SetEditBytes(edDirectoriesPath, item.Path);
}

// Builds a new folder item from the path and the two ticks; it is selected after the refresh, as
// with the other Add commands.
void TfrmMain::actDirectoriesAddExecute() {
    auto item = std::make_unique<THTTPDirectory>();
    item->Path = EditBytes(edDirectoriesPath);
    item->ClearOnStartUp = chkDirectoriesStart->isChecked();
    item->ClearOnShutDown = chkDirectoriesShutdown->isChecked();
    ini_->DirectoryList.Add(std::move(item));
    RefreshDirectoriesList();
    SelectRow(lstDirectories, ini_->DirectoryList.Count() - 1);
}

// Writes the path and ticks over the selected folder; nothing happens without a selection.
void TfrmMain::actDirectoriesModifyExecute() {
    const int row = SelectedRow(lstDirectories, ini_->DirectoryList.Count());
    if (row < 0) return;
    THTTPDirectory& item = ini_->DirectoryList.Items(row);
    item.Path = EditBytes(edDirectoriesPath);
    item.ClearOnStartUp = chkDirectoriesStart->isChecked();
    item.ClearOnShutDown = chkDirectoriesShutdown->isChecked();
    RefreshDirectoriesList();
}

void TfrmMain::actDirectoriesDeleteExecute() {
    DeleteSelected(ini_->DirectoryList, lstDirectories, &TfrmMain::RefreshDirectoriesList);
}

void TfrmMain::actDirectoriesUpExecute() {
    MoveSelected(ini_->DirectoryList, lstDirectories, -1, &TfrmMain::RefreshDirectoriesList);
}

void TfrmMain::actDirectoriesDownExecute() {
    MoveSelected(ini_->DirectoryList, lstDirectories, +1, &TfrmMain::RefreshDirectoriesList);
}

}  // namespace editor
