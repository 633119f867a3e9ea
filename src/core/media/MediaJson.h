#pragma once

// Reading yt-dlp's JSON: a value counts only with the JSON kind asked for,
// otherwise it is missing. A later duplicate key wins. Nesting is limited.

#include "core/model/Errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <simdjson.h>

namespace Tarnfetch::Core::MediaJson {

using Element = simdjson::dom::element;

// Parses one document; throws JsonError with the parser's message.
inline Element Parse(simdjson::dom::parser& parser, const QByteArray& json)
{
    if (parser.allocate(size_t(json.size()) + 64, 64) != simdjson::SUCCESS) throw JsonError(QStringLiteral("JSON: out of memory"));
    Element root;
    const auto error = parser.parse(json.constData(), size_t(json.size()), true).get(root);
    if (error) throw JsonError(QStringLiteral("JSON: ") + QString::fromUtf8(simdjson::error_message(error)));
    return root;
}

inline std::optional<Element> Member(const Element& object, std::string_view key)
{
    simdjson::dom::object obj;
    if (object.get_object().get(obj)) return std::nullopt;
    std::optional<Element> found;
    for (const auto field : obj)
        if (field.key == key) found = field.value;
    return found;
}

inline std::optional<QString> String(const Element& object, std::string_view key)
{
    const auto v = Member(object, key);
    std::string_view s;
    if (!v || v->get_string().get(s)) return std::nullopt;
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline std::optional<double> Number(const Element& object, std::string_view key)
{
    const auto v = Member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = 0;
    if (v->is_int64()) return double(int64_t(*v));
    if (v->is_uint64()) return double(uint64_t(*v));
    if (v->get_double().get(d)) return std::nullopt;
    return d;
}

// A number that must be a whole number in [min, max]; FormatError otherwise.
inline std::optional<qint64> Whole(const Element& object, std::string_view key, qint64 min, qint64 max)
{
    const auto v = Member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    int64_t i = 0;
    if (v->is_int64() && !v->get_int64().get(i) && i >= min && i <= max) return i;
    double d = 0;
    if (!v->is_int64() && !v->is_uint64() && !v->get_double().get(d) && d == double(qint64(d)) && d >= double(min)
        && d <= double(max))
        return qint64(d);
    throw FormatError(QStringLiteral("The value of \"%1\" is not a whole number in range.").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
}

inline bool IsObject(const Element& e) { return e.type() == simdjson::dom::element_type::OBJECT; }

// The formats a "-J" output chose: "requested_formats" when it is an array,
// else the root object alone.
inline QList<Element> RequestedFormats(const Element& root)
{
    QList<Element> formats;
    simdjson::dom::array list;
    if (const auto rf = Member(root, "requested_formats"); rf && !rf->get_array().get(list)) {
        for (const Element f : list) formats.append(f);
    } else {
        formats.append(root);
    }
    return formats;
}

} // namespace Tarnfetch::Core::MediaJson
