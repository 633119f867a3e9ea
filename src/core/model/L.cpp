#include "core/model/L.h"

#include <atomic>

namespace Tarnfetch {
namespace {
std::atomic<bool> g_vietnamese{false};
}

QString L::T(const QString& english) { return english; }

bool L::Vietnamese() { return g_vietnamese.load(std::memory_order_relaxed); }

void L::SetVietnamese(bool on)
{
    if (g_vietnamese.exchange(on) == on) return;
    emit Notifier()->Changed();
}

LanguageNotifier* L::Notifier()
{
    static LanguageNotifier notifier;
    return &notifier;
}

QString L::FormatWith(const QString& format, const QStringList& args)
{
    QString out;
    out.reserve(format.size() + 16);
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == u'{' && i + 1 < format.size() && format[i + 1] == u'{') { out += u'{'; ++i; continue; }
        if (c == u'}' && i + 1 < format.size() && format[i + 1] == u'}') { out += u'}'; ++i; continue; }
        if (c == u'{') {
            const qsizetype close = format.indexOf(u'}', i + 1);
            bool ok = false;
            const int n = close > i ? format.mid(i + 1, close - i - 1).toInt(&ok) : -1;
            if (ok && n >= 0 && n < args.size()) { out += args[n]; i = close; continue; }
        }
        out += c;
    }
    return out;
}

} // namespace Tarnfetch
