/*
 * Stores key and value pairs in one list and finds a key by scanning from the front, so the cost
 * of a lookup grows with the number of entries. Set keeps keys unique because it looks for the key
 * before it appends.
 */
#pragma once

#include <QList>
#include <QString>
#include <utility>

namespace Tarnfetch::Core {

// A map that keeps its entries in insertion order, as the JSON files do.
// Keys compare exactly; setting an existing key replaces its value in place.
template <typename V>
class OrderedMap {
public:
    using Entry = std::pair<QString, V>;

    void Set(const QString& key, V value)
    {
        for (auto& e : m_entries) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        m_entries.append(Entry(key, std::move(value)));
    }

    // Null means the key is absent. The pointer leads into the list's own storage, so use it
    // before the next Set, Remove or clear.
    const V* Find(const QString& key) const
    {
        for (const auto& e : m_entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }

    bool Contains(const QString& key) const { return Find(key) != nullptr; }

    bool Remove(const QString& key)
    {
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].first == key) {
                m_entries.removeAt(i);
                return true;
            }
        }
        return false;
    }

    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    void clear() { m_entries.clear(); }
    void reserve(qsizetype n) { m_entries.reserve(n); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    auto begin() { return m_entries.begin(); }
    auto end() { return m_entries.end(); }
    const QList<Entry>& Entries() const { return m_entries; }

    // Order counts: the same pairs entered in a different order compare unequal.
    bool operator==(const OrderedMap& other) const { return m_entries == other.m_entries; }

private:
    QList<Entry> m_entries;
};

} // namespace Tarnfetch::Core
