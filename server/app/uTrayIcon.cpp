/*
 * Wraps a QSystemTrayIcon that exists only when the icon is on screen. Icon, hint, menu and
 * visibility are kept in fields, so every setter works without that icon and Refresh can apply
 * them again. Single clicks wait on a one-shot timer, which a double click stops before it fires.
 */
#include "server/app/uTrayIcon.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/CodePage.h"
#include "server/app/uPictures.h"

namespace zuvo {

TCoolTrayIcon::TCoolTrayIcon(bool onScreen) : icon_(BuiltInIcon()) {
    clickTimer_.setSingleShot(true);
    // A click fires OnClick only when no double click has stopped the timer within this interval.
    clickTimer_.setInterval(QApplication::doubleClickInterval());
    QObject::connect(&clickTimer_, &QTimer::timeout, [this] {
        if (OnClick) OnClick();
    });
    if (onScreen) {
        sys_ = std::make_unique<QSystemTrayIcon>(icon_);
        QObject::connect(sys_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) IconClicked();
            else if (reason == QSystemTrayIcon::DoubleClick) IconDoubleClicked();
        });
        // Puts the stored fields into the new system icon; visible_ starts false, so the icon
        // stays hidden until SetIconVisible(true).
        Refresh();
    }
}

TCoolTrayIcon::~TCoolTrayIcon() {
    // Drops any pending click so OnClick is not called once the icon is going away.
    clickTimer_.stop();
    if (sys_) sys_->hide();
}

void TCoolTrayIcon::SetIconVisible(bool on) {
    visible_ = on;
    if (sys_) sys_->setVisible(on);
}

void TCoolTrayIcon::SetShowHint(bool on) {
    showHint_ = on;
    if (sys_) sys_->setToolTip(ToolTip());
}

void TCoolTrayIcon::SetHint(const std::string& hint) {
    hint_ = hint;
    if (sys_) sys_->setToolTip(ToolTip());
}

void TCoolTrayIcon::SetIcon(const QIcon& icon) {
    icon_ = icon;
    if (sys_) sys_->setIcon(icon_);
}

void TCoolTrayIcon::SetPopupMenu(QMenu* menu) {
    menu_ = menu;
    if (sys_) sys_->setContextMenu(menu);
}

void TCoolTrayIcon::Refresh() {
    if (!sys_) return;
    sys_->setIcon(icon_);
    sys_->setToolTip(ToolTip());
    sys_->setContextMenu(menu_);
    sys_->setVisible(visible_);
}

QString TCoolTrayIcon::ToolTip() const {
    if (!showHint_ || hint_.empty()) return QString();
    // The settings file's text: UTF-8 when it is well-formed UTF-8, else the
    // Windows-1252 that a Windows editor wrote, as the settings editor reads it.
    const std::string utf8 = plat::IsUtf8(hint_) ? hint_ : plat::Cp1252ToUtf8(hint_);
    // Cutting in UCS-4 counts code points, so a character outside the BMP is never split. For
    // example, a 200-character hint keeps its first 127 characters.
    QList<uint> chars = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4();
    if (chars.size() > 127) chars.resize(127);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size());
}

void TCoolTrayIcon::IconClicked() { clickTimer_.start(); }

// Stops the timer started by the first press, so a double click reports only OnDblClick.
void TCoolTrayIcon::IconDoubleClicked() {
    clickTimer_.stop();
    if (OnDblClick) OnDblClick();
}

}  // namespace zuvo
