/*
 * Switches between pages with checkable tool buttons held in an exclusive group. The buttons sit
 * in a bar whose FlowLayout wraps them into rows, above a stack of pages. Each button's group id
 * is the stack index of its page, so a click goes through idClicked straight to setCurrentIndex.
 * Pages are only ever appended.
 */
#include "editor/uButtonPages.h"

#include <QButtonGroup>
#include <QLayout>
#include <QToolButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidgetItem>

#include <vector>

namespace editor {

namespace {

// Lays its widgets out left to right and starts a new row when the next one
// would not fit.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    // The layout owns its items and deletes them; takeAt hands ownership to the caller.
    ~FlowLayout() override {
        for (QLayoutItem* item : items_) delete item;
    }
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // Measures only: with apply false, Arrange returns the height the rows need at this width, so
    // the bar gets as many rows as its buttons need.
    int heightForWidth(int width) const override { return Arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        Arrange(rect, true);
    }
    // The widest and the tallest single button, so the bar can shrink to one button per row.
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override {
        QSize size;
        for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    // Places items left to right with a 2-pixel gap and returns the total height. Example: width
    // 100 and buttons 60, 30 and 50 wide, all 20 high. The 60 goes at x 0 and the 30 at x 62,
    // ending at 92. The 50 would end at 144, so it opens a row at y 22, and the result is 42. No
    // items give 0.
    int Arrange(const QRect& rect, bool apply) const {
        const int gap = 2;
        int x = rect.x(), y = rect.y(), rowHeight = 0;
        for (QLayoutItem* item : items_) {
            const QSize hint = item->sizeHint();
            // An item that starts a row is never moved on, even when it is wider than the rect, so
            // no empty row is made.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += rowHeight + gap;
                rowHeight = 0;
            }
            if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + gap;
            rowHeight = std::max(rowHeight, hint.height());
        }
        return y + rowHeight - rect.y();
    }
    std::vector<QLayoutItem*> items_;
};

}  // namespace

TButtonPages::TButtonPages(QWidget* parent) : QWidget(parent) {
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    bar_ = new QWidget(this);
    new FlowLayout(bar_);
    stack_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar_);
    layout->addWidget(stack_, 1);
    QObject::connect(group_, &QButtonGroup::idClicked, stack_, &QStackedWidget::setCurrentIndex);
}

int TButtonPages::AddPage(QWidget* page, const QString& title) {
    // Flat buttons as wide as their captions, so that the rows stay few.
    auto* button = new QToolButton(bar_);
    button->setText(title);
    button->setAutoRaise(true);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar_->layout()->addWidget(button);
    const int index = stack_->addWidget(page);
    group_->addButton(button, index);
    // The stack shows its first page by default, so that page's button is checked to match.
    if (index == 0) button->setChecked(true);
    return index;
}

int TButtonPages::Count() const { return stack_->count(); }

QString TButtonPages::PageTitle(int index) const {
    QAbstractButton* button = Button(index);
    return button ? button->text() : QString();
}

QWidget* TButtonPages::Page(int index) const { return stack_->widget(index); }

QAbstractButton* TButtonPages::Button(int index) const { return group_->button(index); }

int TButtonPages::CurrentIndex() const { return stack_->currentIndex(); }

// Unknown indexes are ignored. setChecked does not emit idClicked, so the stack is switched here
// as well.
void TButtonPages::SetCurrentIndex(int index) {
    if (QAbstractButton* button = Button(index)) {
        button->setChecked(true);
        stack_->setCurrentIndex(index);
    }
}

}  // namespace editor
