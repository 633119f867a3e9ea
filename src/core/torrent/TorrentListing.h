#pragma once

// The torrents of the download list by every info-hash each is known by, so
// that one torrent is listed once whichever hash a form of it names: a
// hybrid torrent has a v1 and a v2 hash, and a magnet link may name either
// or both. A listed torrent may be known by one of its hashes only (a
// magnet link before its metadata, a record loaded without reading its
// .torrent copy); the other is learned when its metadata is, or read from its
// files on demand (Unresolved).
//
// Threads: UI thread only.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace Tarnfetch::Core {

class TorrentListing {
public:
    // Where the hashes a listed torrent is not known by yet may be read.
    struct Sources {
        QString Id;
        QString TorrentFile;
        QString ResumeFile;
    };

    // A listed torrent (its keys upper-case hexadecimal); complete: every hash it has is among them.
    void Add(const QString& id, const QString& name, const QStringList& keys, bool complete, Sources sources = {});
    bool Contains(const QString& id) const { return m_entries.contains(id); }
    void Rename(const QString& id, const QString& name);
    // Every hash of the torrent is now known.
    void Learn(const QString& id, const QStringList& keys);
    void Remove(const QString& id);
    // The name of a listed torrent other than except that one of keys names.
    std::optional<QString> Find(const QStringList& keys, const QString& except = {}) const;
    // Its item id.
    std::optional<QString> Owner(const QStringList& keys, const QString& except = {}) const;
    QString Name(const QString& id) const;
    // a was listed before b.
    bool Before(const QString& a, const QString& b) const;
    // Listed torrents that may have a hash of key's kind (v1 or v2) not known
    // yet, with where to read it.
    QList<Sources> Unresolved(const QString& key) const;

private:
    struct Entry {
        QString Name;
        QSet<QString> Keys;
        bool Complete = false;
        Sources From;
        quint64 Order = 0;
    };
    quint64 m_listed = 0;
    std::map<QString, Entry> m_entries;  // by item id
    std::map<QString, QString> m_owners; // key → item id
};

} // namespace Tarnfetch::Core
