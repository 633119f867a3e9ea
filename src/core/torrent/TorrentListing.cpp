/*
 * Keeps two maps in step: entries by item id, and for each upper-cased hash the one id that owns
 * it. Add and Learn fill both, and the first torrent to claim a hash keeps it. Owner goes from
 * hash to id, and Find goes on from there to the name. An id that is not listed is ignored or
 * gives an empty result, not an error.
 */
#include "core/torrent/TorrentListing.h"

#include <algorithm>

namespace Tarnfetch::Core {

void TorrentListing::Add(const QString& id, const QString& name, const QStringList& keys, bool complete,
                         Sources sources)
{
    const auto [it, added] = m_entries.try_emplace(id);
    Entry& e = it->second;
    // Only a new entry takes the next number, from 1 up, so adding an id again keeps its place for
    // Before.
    if (added) e.Order = ++m_listed;
    e.Name = name;
    // Complete never goes back to false: a later Add cannot undo what Learn set.
    e.Complete = e.Complete || complete;
    sources.Id = id;
    e.From = std::move(sources);
    for (const QString& key : keys) {
        const QString k = key.toUpper();
        if (k.isEmpty()) continue;
        e.Keys.insert(k);
        m_owners.emplace(k, id);
    }
}

void TorrentListing::Rename(const QString& id, const QString& name)
{
    if (const auto it = m_entries.find(id); it != m_entries.end() && it->second.Name != name) it->second.Name = name;
}

void TorrentListing::Learn(const QString& id, const QStringList& keys)
{
    const auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    it->second.Complete = true;
    for (const QString& key : keys) {
        const QString k = key.toUpper();
        if (k.isEmpty()) continue;
        it->second.Keys.insert(k);
        // A key another listed torrent holds stays its own.
        m_owners.emplace(k, id);
    }
}

void TorrentListing::Remove(const QString& id)
{
    const auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    // An entry can hold a key that another id owns, and that owner's mapping must survive.
    for (const QString& k : it->second.Keys)
        if (const auto owner = m_owners.find(k); owner != m_owners.end() && owner->second == id) m_owners.erase(owner);
    m_entries.erase(it);
}

std::optional<QString> TorrentListing::Owner(const QStringList& keys, const QString& except) const
{
    for (const QString& key : keys) {
        const auto owner = m_owners.find(key.toUpper());
        if (owner != m_owners.end() && owner->second != except && m_entries.contains(owner->second))
            return owner->second;
    }
    return std::nullopt;
}

std::optional<QString> TorrentListing::Find(const QStringList& keys, const QString& except) const
{
    const std::optional<QString> id = Owner(keys, except);
    if (!id) return std::nullopt;
    return Name(*id);
}

QString TorrentListing::Name(const QString& id) const
{
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? QString() : it->second.Name;
}

bool TorrentListing::Before(const QString& a, const QString& b) const
{
    const auto x = m_entries.find(a);
    const auto y = m_entries.find(b);
    return x != m_entries.end() && y != m_entries.end() && x->second.Order < y->second.Order;
}

QList<TorrentListing::Sources> TorrentListing::Unresolved(const QString& key) const
{
    // A kind of hash is told by its length (40 hexadecimal digits for v1, 64 for v2).
    const auto ofKind = [&key](const QString& k) { return k.size() == key.size(); };
    QList<Sources> out;
    // For a 64-digit key, an incomplete entry with only a 40-digit one is returned; one that
    // already has 64 digits is not.
    for (const auto& [id, e] : m_entries)
        if (!e.Complete && std::none_of(e.Keys.begin(), e.Keys.end(), ofKind)) out.append(e.From);
    return out;
}

} // namespace Tarnfetch::Core
