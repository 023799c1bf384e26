#pragma once
// The help window: shows the editor's HTML help page beside the program at its
// start, with the page's own links followed inside the window.
#include <string>

#include <QWidget>

class QTextBrowser;

namespace editor {

class THelpViewer : public QWidget {
public:
    explicit THelpViewer(QWidget* owner = nullptr);

    // Loads the page at its top and brings the window to the front; false when
    // the file does not exist (the window is then left as it was).
    bool ShowContents(const std::string& helpFile);

    QTextBrowser* Browser;
};

}  // namespace editor
