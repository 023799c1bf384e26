#include "encoder/uRunLog.h"

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "encoder/uMain.h"
#include "platform/gui/GuiThread.h"

namespace encoder {
namespace {

QString ToQ(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }

QStyle::StandardPixmap KindPixmap(plat::MessageKind kind) {
    switch (kind) {
        case plat::MessageKind::Error: return QStyle::SP_MessageBoxCritical;
        case plat::MessageKind::Warning: return QStyle::SP_MessageBoxWarning;
        case plat::MessageKind::Information: break;
    }
    return QStyle::SP_MessageBoxInformation;
}

}  // namespace

TfrmRunLog::TfrmRunLog(const std::string& lines, plat::MessageKind kind, QWidget* parent) : QDialog(parent) {
    setWindowTitle(ToQ(std::string(SEncoderTitle)));
    setSizeGripEnabled(true);

    imgKind = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    imgKind->setPixmap(style()->standardIcon(KindPixmap(kind), nullptr, this).pixmap(iconSize, iconSize));
    imgKind->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    memLines = new QPlainTextEdit(this);
    memLines->setReadOnly(true);
    // A path is one line: long ones scroll sideways rather than break.
    memLines->setLineWrapMode(QPlainTextEdit::NoWrap);
    memLines->setPlainText(ToQ(lines));
    memLines->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    pnlButtons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    pnlButtons->setCenterButtons(true);
    btnOK = pnlButtons->button(QDialogButtonBox::Ok);
    btnOK->setDefault(true);
    btnOK->setAutoDefault(true);
    connect(pnlButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* body = new QHBoxLayout;
    body->addWidget(imgKind);
    body->addWidget(memLines, 1);
    auto* main = new QVBoxLayout(this);
    main->addLayout(body, 1);
    main->addWidget(pnlButtons);

    btnOK->setFocus();
    FitToScreen();
}

// The text area is as wide as the longest line and as tall as all lines, within
// a share of the screen's free area; the box then never exceeds that area, and
// it is centred on it.
void TfrmRunLog::FitToScreen() {
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();

    const QFontMetrics metrics(memLines->font());
    int widest = 0;
    const QStringList lines = memLines->toPlainText().split(QLatin1Char('\n'));
    for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
    const int chrome = 2 * memLines->frameWidth() + 2 * static_cast<int>(memLines->document()->documentMargin()) +
                       memLines->verticalScrollBar()->sizeHint().width();
    const int textWidth = std::clamp(widest + chrome, metrics.averageCharWidth() * 40, area.width() * 3 / 4);
    const int textHeight = std::clamp(static_cast<int>(lines.size()) * metrics.lineSpacing() + chrome,
                                      metrics.lineSpacing() * 4, area.height() / 2);
    memLines->setMinimumSize(metrics.averageCharWidth() * 20, metrics.lineSpacing() * 3);

    // The box's own parts around the text area, as its layout lays them out.
    const QSize around = layout()->sizeHint() - memLines->sizeHint();
    QSize size(textWidth + std::max(0, around.width()), textHeight + std::max(0, around.height()));
    // Window frames are drawn outside the box: leave room for a title bar and borders.
    const QSize room = (area.size() - QSize(16, 48)).expandedTo(QSize(1, 1));
    size = size.boundedTo(room);
    setMaximumSize(area.size());
    resize(size);

    QRect placed(QPoint(0, 0), size);
    placed.moveCenter(area.center());
    move(placed.topLeft());
}

void ShowRunLog(const std::string& lines, plat::MessageKind kind, QWidget* parent) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!plat::gui::HasDisplay() || !app || QThread::currentThread() != app->thread()) {
        plat::ShowMessageBox(lines, std::string(SEncoderTitle), kind);
        return;
    }
    TfrmRunLog box(lines, kind, parent);
    box.exec();
}

}  // namespace encoder
