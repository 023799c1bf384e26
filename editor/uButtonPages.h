#pragma once
// Pages switched by a row of flat buttons above them, wrapped into as many
// rows as the width needs (the settings dialog's tabs and the SMTP groups).
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QStackedWidget;

namespace editor {

class TButtonPages : public QWidget {
public:
    explicit TButtonPages(QWidget* parent = nullptr);

    // Appends a page with its button; returns its index.
    int AddPage(QWidget* page, const QString& title);
    int Count() const;
    QString PageTitle(int index) const;
    QWidget* Page(int index) const;
    QAbstractButton* Button(int index) const;
    int CurrentIndex() const;
    void SetCurrentIndex(int index);

private:
    QButtonGroup* group_;
    QWidget* bar_;
    QStackedWidget* stack_;
};

}  // namespace editor
