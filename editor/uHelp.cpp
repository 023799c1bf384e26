/*
 * Shows help in a top-level window filled by a QTextBrowser, loaded by ShowContents from a local
 * file path.
 */
#include "editor/uHelp.h"

#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace editor {

THelpViewer::THelpViewer(QWidget* owner) : QWidget(owner, Qt::Window) {
    setWindowTitle(QStringLiteral("Zuvo Paramirax Help"));
    resize(640, 560);
    Browser = new QTextBrowser(this);
    Browser->setObjectName(QStringLiteral("Browser"));
    Browser->setOpenExternalLinks(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Browser);
}

bool THelpViewer::ShowContents(const std::string& helpFile) {
    // The path is in the local file-name encoding. An absolute file URL lets the page's relative
    // links resolve against its own folder.
    const QString path = QFile::decodeName(QByteArray::fromStdString(helpFile));
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return false;
    Browser->setSource(QUrl::fromLocalFile(info.absoluteFilePath()));
    show();
    raise();
    activateWindow();
    return true;
}

}  // namespace editor
