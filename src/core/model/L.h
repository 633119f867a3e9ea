#pragma once

// The text table: every text the program shows is written in English and
// passed through L::T (or L::F for format strings) when it is shown.

#include <QLocale>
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
    // Windows services). Safe from any thread.
    static QString T(const QString& english);

    // T of the format, then "{0}", "{1}", ... replaced by the arguments.
    template <typename... Args>
    static QString F(const QString& format, const Args&... args)
    {
        return FormatWith(T(format), QStringList{ToText(args)...});
    }

    // one when n is 1, else many, formatted with args: English nouns agree
    // with their number; Vietnamese has one form, so both keys share its text.
    template <typename... Args>
    static QString Plural(qint64 n, const QString& one, const QString& many, const Args&... args)
    {
        return F(n == 1 ? one : many, args...);
    }

    // The date and number conventions of the interface language: Vietnam's
    // while Vietnamese is on; otherwise the default locale when it is an
    // English one, else English as written in the default locale's territory.
    static QLocale Locale();
    // A count grouped as the interface language writes it: 10,000 or 10.000.
    static QString Number(qint64 n);

    static bool Vietnamese();
    // Setting the current value does nothing; a new value raises Changed
    // synchronously on the calling thread.
    static void SetVietnamese(bool on);
    static LanguageNotifier* Notifier();

    // Composite formatting: "{n}" takes args[n], "{{" and "}}" are braces.
    // A placeholder without a matching argument stays as written.
    static QString FormatWith(const QString& format, const QStringList& args);

    // Arguments as text, numbers in the invariant form.
    static QString ToText(const QString& s) { return s; }
    static QString ToText(QStringView s) { return s.toString(); }
    static QString ToText(const char* s) { return QString::fromUtf8(s); }
    static QString ToText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }
    template <typename N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
    static QString ToText(N n)
    {
        if constexpr (std::is_floating_point_v<N>) return DoubleText(static_cast<double>(n));
        else return QString::number(n);
    }

    // The shortest text that reads back as the same double, in plain digits
    // for exponents -4..14 and as "1.5E+20" outside them.
    static QString DoubleText(double value);
};

} // namespace Tarnfetch
