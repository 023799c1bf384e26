#pragma once
// The tray icon component: an icon in the notification area with a hint, a
// popup menu on the right button and click and double-click events. It keeps
// its state whether or not a screen shows it; without one nothing is shown.
#include <QIcon>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace zuvo {

class TCoolTrayIcon {
public:
    // `onScreen`: the icon is put in the notification area (a display is there).
    explicit TCoolTrayIcon(bool onScreen);
    ~TCoolTrayIcon();
    TCoolTrayIcon(const TCoolTrayIcon&) = delete;
    TCoolTrayIcon& operator=(const TCoolTrayIcon&) = delete;

    void SetIconVisible(bool on);
    bool IconVisible() const { return visible_; }
    void SetShowHint(bool on);
    bool ShowHint() const { return showHint_; }
    void SetHint(const std::string& hint);
    const std::string& Hint() const { return hint_; }
    void SetIcon(const QIcon& icon);
    const QIcon& Icon() const { return icon_; }
    // The menu opened by the right mouse button (not owned).
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return menu_; }
    // Puts icon, hint and menu in the notification area again.
    void Refresh();

    // The icon's tooltip: the hint when it is shown and not empty, cut to its
    // first 127 characters; otherwise none. A hint that is not UTF-8 is read
    // as Windows-1252.
    QString ToolTip() const;
    bool OnScreen() const { return sys_ != nullptr; }

    std::function<void()> OnClick;
    std::function<void()> OnDblClick;
    // Mouse events of the icon. A click counts once the double-click time has
    // passed without a second click; a double click drops the pending click.
    void IconClicked();
    void IconDoubleClicked();
    // The double-click time in milliseconds (the system's by default).
    void SetDoubleClickTime(int ms) { clickTimer_.setInterval(ms); }

private:
    std::unique_ptr<QSystemTrayIcon> sys_;
    QTimer clickTimer_;
    QIcon icon_;
    QMenu* menu_ = nullptr;
    std::string hint_ = "ZuvoPro";
    bool visible_ = false;
    bool showHint_ = false;
};

}  // namespace zuvo
