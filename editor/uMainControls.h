#pragma once
// Helpers shared by the settings dialog's source files: conversions between
// the model's byte strings and Qt texts, text controls that keep the bytes they
// were given, and object names for the controls.
#include <string>
#include <string_view>

#include <QByteArray>
#include <QLineEdit>
#include <QString>
#include <QVariant>

namespace editor {

inline QString ToQ(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string FromQ(const QString& s) { return s.toLocal8Bit().toStdString(); }
inline QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// Text controls keep the bytes they were given beside the text they show, so
// that a value the user does not touch is saved byte for byte whatever its
// encoding; an edited text is saved in the system's encoding.
inline constexpr const char* BytesProperty = "zuvoBytes";
inline constexpr const char* ShownProperty = "zuvoShown";
inline constexpr int BytesRole = Qt::UserRole;
inline constexpr int ShownRole = Qt::UserRole + 1;

inline std::string Kept(const QVariant& bytes, const QVariant& shown, const QString& now) {
    if (shown.isValid() && shown.toString() == now) return bytes.toByteArray().toStdString();
    return FromQ(now);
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
