#pragma once
// Helpers shared by the settings dialog's source files: conversions between
// the model's byte strings and Qt texts, text controls that keep the bytes they
// were given, and object names for the controls.
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QLineEdit>
#include <QString>
#include <QVariant>

#include "platform/CodePage.h"

namespace editor {

// A value is shown as UTF-8 when it is well-formed UTF-8, else as Windows-1252
// (text that a Windows editor wrote in its code page).
inline QString ToQ(std::string_view s) {
    const std::string utf8 = plat::IsUtf8(s) ? std::string(s) : plat::Cp1252ToUtf8(s);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
inline std::string FromQ(const QString& s) { return s.toUtf8().toStdString(); }

// A text the user typed, in the encoding of the value it replaces: Windows-1252
// when that value was, and the text has a byte for each character; else UTF-8.
inline std::string EncodeLike(const QString& text, std::string_view before) {
    const std::string utf8 = FromQ(text);
    if (!plat::IsUtf8(before))
        if (std::optional<std::string> cp = plat::Utf8ToCp1252(utf8)) return *cp;
    return utf8;
}
inline QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Text controls keep the bytes they were given beside the text they show, so
// that a value the user does not touch is saved byte for byte whatever its
// encoding; an edited text is saved in the encoding of the value it replaced.
inline constexpr const char* BytesProperty = "zuvoBytes";
inline constexpr const char* ShownProperty = "zuvoShown";
inline constexpr int BytesRole = Qt::UserRole;
inline constexpr int ShownRole = Qt::UserRole + 1;

inline std::string Kept(const QVariant& bytes, const QVariant& shown, const QString& now) {
    const std::string before = bytes.toByteArray().toStdString();
    if (shown.isValid() && shown.toString() == now) return before;
    return EncodeLike(now, before);
}

inline void SetEditBytes(QLineEdit* edit, const std::string& bytes) {
    const QString shown = ToQ(bytes);
    edit->setProperty(BytesProperty, Bytes(bytes));
    edit->setProperty(ShownProperty, shown);
    edit->setText(shown);
}

inline std::string EditBytes(const QLineEdit* edit) {
    return Kept(edit->property(BytesProperty), edit->property(ShownProperty), edit->text());
}

template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace editor
