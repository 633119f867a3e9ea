#include "core/engine/storage/ListJournal.h"

#include "core/model/Errors.h"
#include "core/model/JsonContext.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

namespace Tarnfetch::Core {
namespace {

constexpr QByteArrayView Magic = "tarnfetch-journal 1 ";

QByteArray Sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &size, EVP_sha256(), nullptr) != 1)
        throw Error(QStringLiteral("SHA-256 is not available."));
    return QByteArray(reinterpret_cast<const char*>(digest), int(size)).toHex();
}

// Enough to tell a torn or overwritten entry from a whole one.
QByteArray EntryCheck(QByteArrayView payload) { return Sha256Hex(payload).left(16); }

std::optional<QByteArray> ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(path)) return std::nullopt;
        throw IoError(file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw IoError(file.errorString());
    return bytes;
}

} // namespace

QString ListJournal::PathFor(const QString& listPath) { return listPath + QStringLiteral(".journal"); }

QByteArray ListJournal::Header(const QByteArray& listBytes) { return Magic.toByteArray() + Sha256Hex(listBytes) + '\n'; }

QByteArray ListJournal::Encode(const ListChange& change)
{
    const QByteArray payload = change.Record ? JsonContext::Serialize(QList<DownloadRecord>{*change.Record})
                                             : change.Id.toUtf8();
    return (change.Record ? "+ " : "- ") + QByteArray::number(payload.size()) + ' ' + EntryCheck(payload) + '\n'
        + payload + '\n';
}

QList<ListChange> ListJournal::Decode(const QByteArray& journal, const QByteArray& listBytes, bool* replaced)
{
    QList<ListChange> changes;
    const qsizetype headerEnd = journal.indexOf('\n');
    if (headerEnd < 0 || QByteArrayView(journal).first(headerEnd + 1) != Header(listBytes)) return changes;
    qsizetype at = headerEnd + 1;
    while (at < journal.size()) {
        const qsizetype lineEnd = journal.indexOf('\n', at);
        if (lineEnd < 0) break;
        const QList<QByteArray> head = journal.mid(at, lineEnd - at).split(' ');
        if (head.size() != 3 || (head[0] != "+" && head[0] != "-")) break;
        bool ok = false;
        const qsizetype size = head[1].toLongLong(&ok);
        const qsizetype payloadAt = lineEnd + 1;
        if (!ok || size < 0 || size > journal.size() - payloadAt - 1 || journal.at(payloadAt + size) != '\n') break;
        const QByteArrayView payload = QByteArrayView(journal).sliced(payloadAt, size);
        if (EntryCheck(payload) != head[2]) break;
        ListChange change;
        if (head[0] == "+") {
            try {
                bool changed = false;
                const auto records = JsonContext::DeserializeDownloadRecords(payload, &changed);
                if (replaced && changed) *replaced = true;
                if (!records || records->size() != 1 || !records->at(0).Id) break;
                change.Id = *records->at(0).Id;
                change.Record = records->at(0);
            } catch (const std::exception&) {
                break;
            }
        } else {
            change.Id = QString::fromUtf8(payload);
        }
        changes.append(std::move(change));
        at = payloadAt + size + 1;
    }
    return changes;
}

ListImage::ListImage(QList<DownloadRecord> records) : m_records(std::move(records))
{
    m_gone.assign(size_t(m_records.size()), false);
    m_index.reserve(m_records.size());
    for (qsizetype i = m_records.size(); i-- > 0;)
        if (m_records[i].Id) m_index.insert(*m_records[i].Id, i);
}

void ListImage::Apply(const ListChange& change)
{
    const auto found = m_index.constFind(change.Id);
    if (!change.Record) {
        if (found == m_index.cend()) return;
        m_gone[size_t(*found)] = true;
        ++m_goneCount;
        m_index.erase(found);
    } else if (found != m_index.cend()) {
        m_records[*found] = *change.Record;
    } else {
        m_index.insert(change.Id, m_records.size());
        m_records.append(*change.Record);
        m_gone.push_back(false);
    }
}

const QList<DownloadRecord>& ListImage::Records()
{
    if (m_goneCount == 0) return m_records;
    *this = ListImage([this] {
        QList<DownloadRecord> kept;
        kept.reserve(m_records.size() - m_goneCount);
        for (qsizetype i = 0; i < m_records.size(); ++i)
            if (!m_gone[size_t(i)]) kept.append(std::move(m_records[i]));
        return kept;
    }());
    return m_records;
}

std::optional<QList<DownloadRecord>> ListJournal::Read(const QString& listPath, bool* replaced)
{
    const auto bytes = ReadAll(listPath);
    if (!bytes) return std::nullopt;
    auto records = JsonContext::DeserializeDownloadRecords(*bytes, replaced);
    if (!records) records.emplace();
    // The journal only adds to a list that was read; a journal that cannot
    // be read leaves the list as it was last written whole.
    std::optional<QByteArray> journal;
    try {
        journal = ReadAll(PathFor(listPath));
    } catch (const IoError&) {
    }
    if (!journal) return records;
    ListImage image(std::move(*records));
    for (const ListChange& change : Decode(*journal, *bytes, replaced)) image.Apply(change);
    return image.Records();
}

} // namespace Tarnfetch::Core
