/*
 * Turns English keys into display text and formats counts, floating-point values and placeholders.
 * One atomic flag picks the language: lookups read it on each call, and changing it signals the
 * notifier. Vietnamese texts come from a hash built on demand, English ones from a scan of the
 * Linux wordings. Format strings are translated first and filled in afterwards, so the
 * placeholders must survive in the translated text.
 */
#include "core/model/L.h"

#include "core/model/TextTable.h"

#include <QCoreApplication>
#include <QHash>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Tarnfetch {
namespace {

std::atomic<bool> g_vietnamese{false};

// The Vietnamese text of each key.
using Table = QHash<QString, QString>;

Table Build()
{
    Table table;
    const auto rows = TextTable::Vietnamese();
    table.reserve(qsizetype(rows.size()));
    // Insert replaces an existing key, so where both lists hold the same English text the row from
    // Additional wins.
    for (const auto& part : {rows, TextTable::Additional()})
        for (const TextPair& row : part) table.insert(QString::fromUtf8(row.English), QString::fromUtf8(row.Text));
    return table;
}

// Built once on first use while Vietnamese is on (thread-safe static
// initialisation) and only read afterwards, so worker threads look texts up
// without a lock. English needs none of it: a run that never shows
// Vietnamese never builds it.
const Table& TheTable()
{
    static const Table table = Build();
    return table;
}

bool ParseIndex(QStringView digits, qsizetype& index)
{
    // Six digits at most keep the index below 1,000,000, so the sum below cannot overflow; an
    // empty "{}" is no index.
    if (digits.isEmpty() || digits.size() > 6) return false;
    index = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') return false;
        index = index * 10 + (c.unicode() - u'0');
    }
    return true;
}

} // namespace

QString L::T(const QString& english)
{
    if (!Vietnamese()) {
        for (const TextPair& row : TextTable::LinuxEnglish())
            if (QAnyStringView(english) == QAnyStringView(QUtf8StringView(row.English)))
                return QString::fromUtf8(row.Text);
        return english;
    }
    const Table& table = TheTable();
    const auto it = table.constFind(english);
    return it == table.cend() ? english : *it;
}

QLocale L::Locale()
{
    if (Vietnamese()) {
        static const QLocale vietnamese(QLocale::Vietnamese, QLocale::Vietnam);
        return vietnamese;
    }
    const QLocale current;
    if (current.language() == QLocale::English || current.language() == QLocale::C) return current;
    // Start-up sets the default locale once, before anything is shown.
    static const QLocale english(QLocale::English, current.territory());
    return english;
}

QString L::Number(qint64 n) { return Locale().toString(n); }

// Relaxed order is enough because the flag guards no other data; the table is published by its own
// static initialisation.
bool L::Vietnamese() { return g_vietnamese.load(std::memory_order_relaxed); }

void L::SetVietnamese(bool on)
{
    // The exchange sets and compares in one step, so when two threads set the same new value only
    // one of them raises Changed.
    if (g_vietnamese.exchange(on) == on) return;
    emit Notifier()->Changed();
}

LanguageNotifier* L::Notifier()
{
    static LanguageNotifier* const notifier = [] {
        // Lives for the whole process; belongs to the UI thread whoever asks first.
        auto* n = new LanguageNotifier;
        // An object can only be pushed away from its current thread, so the move happens here, on
        // the thread that created it.
        if (const auto* app = QCoreApplication::instance()) n->moveToThread(app->thread());
        return n;
    }();
    return notifier;
}

QString L::FormatWith(const QString& format, const QStringList& args)
{
    QString out;
    out.reserve(format.size() + 16);
    const qsizetype size = format.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = format[i];
        // Doubled braces are taken before placeholders: "{{0}}" gives "{0}" and takes no argument.
        if ((c == u'{' || c == u'}') && i + 1 < size && format[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        if (c == u'{') {
            const qsizetype close = format.indexOf(u'}', i + 1);
            qsizetype n = 0;
            // With no closing brace, close is -1 and the "{" is copied as text. Arguments go
            // straight to the output and are not scanned again, so braces inside them stay as they
            // are.
            if (close > i && ParseIndex(QStringView(format).sliced(i + 1, close - i - 1), n) && n < args.size()) {
                out += args[n];
                i = close;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString L::DoubleText(double value)
{
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("∞") : QStringLiteral("-∞");

    // Shortest round-trip digits as "d.ddde±x", then placed like .NET's default text.
    char buf[40];
    // Without a precision, to_chars gives the shortest digits that read back exactly; the longest
    // double takes 24 characters, which leaves room for the terminator.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    *result.ptr = '\0';
    const char* e = std::strchr(buf, 'e');
    const int exponent = std::atoi(e + 1);
    const bool negative = buf[0] == '-';
    QByteArray digits;
    for (const char* p = buf + (negative ? 1 : 0); p < e; ++p)
        if (*p != '.') digits += *p;

    QByteArray out = negative ? "-" : "";
    // 1.5e20 has the digits "15" and exponent 20, giving "1.5E+20"; 0.00001 gives "1E-05", as the
    // exponent is padded to two digits.
    if (exponent >= 15 || exponent < -4) {
        out += digits.left(1);
        if (digits.size() > 1) out += '.' + digits.mid(1);
        out += exponent < 0 ? "E-" : "E+";
        out += QByteArray::number(std::abs(exponent)).rightJustified(2, '0');
    } else if (exponent < 0) {
        // 0.00123 has exponent -3 and digits "123", so two zeros go between the point and the
        // digits.
        out += "0." + QByteArray(-exponent - 1, '0') + digits;
    } else {
        const qsizetype whole = exponent + 1;
        // The point belongs after exponent + 1 digits: 1500 has only "15" and is filled up with
        // two zeros, while 1234.5 splits "12345" after four.
        if (digits.size() <= whole) {
            out += digits + QByteArray(whole - digits.size(), '0');
        } else {
            out += digits.left(whole) + '.' + digits.mid(whole);
        }
    }
    return QString::fromLatin1(out);
}

} // namespace Tarnfetch
