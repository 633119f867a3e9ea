#include "core/model/DownloadItem.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <re2/re2.h>
#include <string>

namespace Tarnfetch::Core {
namespace {

constexpr qsizetype MaxLogMessage = 500;
constexpr qsizetype MaxLogLines = 60;

// Links up to the next blank, angle bracket or quote; and from a cookie or
// authorization header name to the end. RE2's \s and \b are ASCII only, so the
// white space and word-character classes are spelled out in full Unicode; the
// word boundary becomes a captured leading character that the rewrite keeps.
const RE2& SecretPattern()
{
    static const RE2 pattern(
        R"((?:https?://|magnet:\?)[^\t\n\x0B\f\r\x{85}\p{Z}<>"']+)"
        R"(|(^|[^\p{L}\p{Mn}\p{Nd}\p{Pc}\x{200C}\x{200D}]))"
        R"((?:set-cookie|cookie|(?:proxy-)?authorization)[\t\n\x0B\f\r\x{85}\p{Z}]*[:=].*)",
        [] {
            RE2::Options options;
            options.set_case_sensitive(false);
            options.set_log_errors(false);
            return options;
        }());
    return pattern;
}

QString OneLine(const QString& message)
{
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList parts;
    for (const QString& piece : text.split(QLatin1Char('\n'))) {
        QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) parts.append(std::move(trimmed));
    }
    return parts.join(QLatin1Char(' '));
}

QString Redact(const QString& line)
{
    std::string utf8 = line.toStdString();
    if (RE2::GlobalReplace(&utf8, SecretPattern(), R"(\1[redacted])") == 0) return line;
    return QString::fromStdString(utf8);
}

// Keeps the first MaxLogMessage UTF-16 units, one fewer when the cut would
// split a surrogate pair.
QString Shorten(const QString& text)
{
    if (text.size() <= MaxLogMessage) return text;
    qsizetype cut = MaxLogMessage;
    if (text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

// Gives the list a buffer of its own. Qt's implicit sharing checks the share
// count with a relaxed load before changing a list in place, so a copy that
// still shares a buffer with the live record is not safe to read on another
// thread while a job changes the record under Lock.
template <typename T>
void Unshare(std::optional<QList<T>>& list)
{
    if (list) *list = QList<T>(list->cbegin(), list->cend());
}

} // namespace

DownloadItem::DownloadItem(DownloadRecord record) : Record(std::move(record))
{
    Downloaded.store(Record.Downloaded);
}

double DownloadItem::Progress() const
{
    if (Record.Status == DownloadStatus::Completed) return 100;
    qint64 total;
    {
        std::lock_guard guard(Lock);
        total = Record.TotalSize;
    }
    if (total <= 0) return 0;
    return std::min(100.0, double(Downloaded.load()) * 100.0 / double(total));
}

double DownloadItem::Ratio() const
{
    std::lock_guard guard(Lock);
    if (Record.TotalSize <= 0) return 0;
    return double(Record.Uploaded) / double(Record.TotalSize);
}

void DownloadItem::SampleSpeed(qint64 t, qint64 frequency)
{
    const qint64 bytes = Downloaded.load();
    const bool running = Running.load();
    if (LastSampleBytes >= 0 && running) {
        const double elapsed = double(t - LastSampleTick) / double(frequency);
        if (elapsed < 0.25) return;
        const double instant = double(std::max<qint64>(0, bytes - LastSampleBytes)) / elapsed;
        Speed = Speed > 0 ? 0.4 * instant + 0.6 * Speed : instant;
    } else if (!running) {
        Speed = 0;
    }
    LastSampleBytes = bytes;
    LastSampleTick = t;
}

void DownloadItem::LogError(const QString& context, const QString& message)
{
    if (message.trimmed().isEmpty()) return;
    const QString text = Shorten(Redact(OneLine(message)));
    const QString line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                         + QStringLiteral(" UTC  [") + context + QStringLiteral("]  ") + text;

    std::lock_guard guard(Lock);
    if (!Record.ErrorLog) Record.ErrorLog = QList<QString>{};
    Record.ErrorLog->append(line);
    if (Record.ErrorLog->size() > MaxLogLines)
        Record.ErrorLog->remove(0, Record.ErrorLog->size() - MaxLogLines);
}

DownloadRecord DownloadItem::SnapshotRecord() const
{
    std::lock_guard guard(Lock);
    DownloadRecord copy = Record;
    copy.Downloaded = Downloaded.load();
    // The lists a running job changes in place.
    Unshare(copy.ErrorLog);
    Unshare(copy.Segments);
    Unshare(copy.MediaStreams);
    if (copy.MediaStreams)
        for (MediaStream& stream : *copy.MediaStreams) Unshare(stream.Segments);
    return copy;
}

} // namespace Tarnfetch::Core
