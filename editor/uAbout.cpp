/*
 * Builds the about picture in code and shows it in a frameless, always-on-top window that deletes
 * itself when closed. ShowAboutBox creates the window, sizes it to the picture label, centres it
 * on the primary screen and shows it. A mouse release on the label is caught by the window's event
 * filter and closes the window.
 */
#include "editor/uAbout.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

namespace editor {

QImage AboutPicture() {
    QImage image(380, 300, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(24, 54, 96));
    sky.setColorAt(1, QColor(72, 128, 176));
    p.fillRect(image.rect(), sky);
    p.setPen(QColor(255, 255, 255, 60));
    // Translucent diagonals 24 pixels apart. Starting at x = -300 makes the first line run from
    // (-300, 300) to (0, 0), so the stripes cover the whole image.
    for (int x = -300; x < 380; x += 24) p.drawLine(x, 300, x + 300, 0);
    p.setPen(Qt::white);
    QFont title = p.font();
    title.setPointSize(26);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRect(0, 70, 380, 60), Qt::AlignCenter, QStringLiteral("Zuvo Paramirax"));
    QFont line = p.font();
    line.setPointSize(11);
    line.setBold(false);
    p.setFont(line);
    p.drawText(QRect(0, 130, 380, 30), Qt::AlignCenter, QStringLiteral("Settings editor of the Zuvo web server"));
    p.drawText(QRect(0, 250, 380, 30), Qt::AlignCenter, QStringLiteral("Click to close"));
    return image;
}

TAboutBox::TAboutBox(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("About"));
    setAttribute(Qt::WA_DeleteOnClose);
    Image = new QLabel(this);
    Image->setObjectName(QStringLiteral("Image"));
    Image->move(0, 0);
    Image->setPixmap(QPixmap::fromImage(AboutPicture()));
    // The label has no click signal, so the window filters the label's events.
    Image->installEventFilter(this);
}

void TAboutBox::ImageClick() { close(); }

bool TAboutBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Image && event->type() == QEvent::MouseButtonRelease) {
        ImageClick();
        // The release is consumed here; the label's other events pass on.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

TAboutBox* ShowAboutBox(QWidget* owner) {
    auto* box = new TAboutBox(owner);
    // The label takes the pixmap's 380 by 300 size before the window is fixed to that size.
    box->Image->adjustSize();
    box->setFixedSize(box->Image->size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = box->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        box->move(frame.topLeft());
    }
    box->show();
    box->repaint();
    return box;
}

}  // namespace editor
