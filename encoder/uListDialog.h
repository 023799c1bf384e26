#pragma once
// The list-editing dialog: shows a list kept as one text with a separator between
// the items, lets the user add, change, remove and reorder the items, and gives
// back the joined text. The encoder edits its file masks with it (";" lists), the
// settings editor the "|" lists of the settings file.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QDialog>

class QAction;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;

namespace encoder {

// How a list text is cut into items and joined again.
struct TListVariant {
    // Characters that end an item (CR and LF always do); the first one joins items.
    std::string Separators;
    // Characters skipped before each item (CR and LF always are).
    std::string Skip;
};

// The encoder's masks: ";" lists, "," skipped before each item.
inline const TListVariant EncoderListVariant{";", ","};
// The settings file's lists: "|" lists, blanks skipped before each item.
inline const TListVariant EditorListVariant{"|", " "};

// The items of `text` by the system's list split (plat::ExtractStrings).
std::vector<std::string> SplitListItems(std::string_view text, const TListVariant& variant);
// The items joined with the variant's separator, nothing added; no items give "".
std::string JoinListItems(const std::vector<std::string>& items, const TListVariant& variant);

// Runs a dialog modally and returns its result (QDialog::Accepted or Rejected).
// The default runs QDialog::exec; tests pass one that works the dialog and ends it.
using TModalRun = std::function<int(QDialog&)>;
int RunModal(QDialog& dialog, const TModalRun& run);

class TfrmListDialog : public QDialog {
public:
    explicit TfrmListDialog(QWidget* parent = nullptr);

    // The items in list order.
    void SetItems(const std::vector<std::string>& items);
    std::vector<std::string> Items() const;
    // Index of the selected item, or -1.
    int SelectedIndex() const;
    void SelectIndex(int index);

    // Handlers behind the controls (public so that the controls' behaviour can be
    // driven without a screen).
    void lstElementsClick();
    void ActionListUpdate();
    void actAddExecute();
    void actDeleteExecute();
    void actModifyExecute();
    void actUpExecute();
    void actDownExecute();

    QGroupBox* grpList;
    QListWidget* lstElements;
    QToolButton* btnUp;
    QToolButton* btnDown;
    QLineEdit* edElement;
    QPushButton* btnAdd;
    QPushButton* btnDelete;
    QPushButton* btnModify;
    QPushButton* btnClose;
    QAction* actAdd;
    QAction* actDelete;
    QAction* actModify;
    QAction* actUp;
    QAction* actDown;

private:
    void MoveSelected(int delta);
    // Set while the handlers change the list, so that moving an item does not
    // count as the user clicking another one.
    bool changing_ = false;
};

// Shows `text` split by the variant's rule in the dialog. Ended with "Close"
// (or Enter) it returns the items joined with the variant's separator; ended any
// other way (the close box) it returns `text` unchanged.
std::string ShowListDialog(const std::string& text, const TListVariant& variant = EncoderListVariant,
                           QWidget* parent = nullptr, const TModalRun& run = {});

}  // namespace encoder
