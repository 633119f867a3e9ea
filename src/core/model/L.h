#pragma once

// The text table: every text the program shows is written in English and
// passed through L::T (or L::F for format strings) when it is shown.

#include <QObject>
#include <QString>
#include <QStringList>
#include <type_traits>

namespace Tarnfetch {

// Raises Changed after every change of the interface language.
class LanguageNotifier : public QObject {
    Q_OBJECT
signals:
    void Changed();
};

class L {
public:
    // The Vietnamese text for this exact English key while Vietnamese is on;
    // otherwise the English (with Linux wording for the few keys that name
    // Windows services).
    static QString T(const QString& english);

    // T of the format, then "{0}", "{1}", ... replaced by the arguments.
    template <typename... Args>
    static QString F(const QString& format, const Args&... args)
    {
        return FormatWith(T(format), QStringList{ToText(args)...});
    }

    static bool Vietnamese();
    // Setting the current value does nothing; a new value raises Changed.
    static void SetVietnamese(bool on);
    static LanguageNotifier* Notifier();

    // Composite formatting: "{n}" takes args[n], "{{" and "}}" are braces.
    static QString FormatWith(const QString& format, const QStringList& args);

    static QString ToText(const QString& s) { return s; }
    static QString ToText(QStringView s) { return s.toString(); }
    static QString ToText(const char* s) { return QString::fromUtf8(s); }
    template <typename N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
    static QString ToText(N n)
    {
        if constexpr (std::is_floating_point_v<N>) return QString::number(n, 'g', 15);
        else return QString::number(n);
    }
};

} // namespace Tarnfetch
