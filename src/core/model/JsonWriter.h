#pragma once

// Appends the indented JSON text of the data files straight into a byte
// buffer: two spaces per level, CR LF line breaks, one member or element per
// line, and the escaping set the files have always used.

#include "core/model/DateTime.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

namespace Tarnfetch::Core {

class JsonWriter {
public:
    static constexpr int MaxDepth = 64;
    using Sink = std::function<void(QByteArrayView)>;

    explicit JsonWriter(qsizetype reserve = 4096);
    // Hands the text to sink in pieces of about `piece` bytes as it is
    // written, so a long text is never whole in memory; Finish hands over
    // the rest. A piece may not end where a value does.
    JsonWriter(Sink sink, qsizetype piece);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // The text written so far; the writer is empty afterwards.
    QByteArray Take();
    // With a sink: hands it what is left.
    void Finish();

    void OpenObject() { Open('{'); }
    void CloseObject() { Close('}'); }
    void OpenArray() { Open('['); }
    void CloseArray() { Close(']'); }
    // An empty container on the current line.
    void EmptyObject() { Raw("{}", 2); }
    void EmptyArray() { Raw("[]", 2); }

    // Line break and indentation before a member or element; a comma first
    // unless it is the first one in its container.
    void Separator(bool first)
    {
        const std::size_t n = 3 + 2 * std::size_t(m_depth);
        Ensure(n);
        std::memcpy(m_p, NewLine.data() + first, n - first);
        m_p += n - first;
    }

    // A pre-encoded member name: the quoted name, a colon and a space.
    void Name(const char* encoded, std::size_t size)
    {
        Ensure(size);
        std::memcpy(m_p, encoded, size);
        m_p += size;
    }
    // A member name that is written as a JSON string (map keys).
    void Key(QStringView key)
    {
        String(key);
        Raw(": ", 2);
    }

    void Null() { Raw("null", 4); }
    void Bool(bool v) { v ? Raw("true", 4) : Raw("false", 5); }
    void Int(qint64 v);
    // Shortest text that reads back to the same double, in the files' number
    // form. Throws JsonError for a value that is not finite.
    void Double(double v);
    void String(QStringView s);
    // ASCII text that needs no escaping (enumeration names).
    void AsciiString(std::string_view s)
    {
        Ensure(s.size() + 2);
        *m_p++ = '"';
        std::memcpy(m_p, s.data(), s.size());
        m_p += s.size();
        *m_p++ = '"';
    }
    void DateTimeValue(const DateTime& v);
    void DateTimeOffsetValue(const DateTimeOffset& v);

private:
    // ",\r\n" followed by the indentation of the deepest level.
    static const std::array<char, 3 + 2 * MaxDepth> NewLine;

    void Open(char c);
    void Close(char c);
    void Raw(const char* s, std::size_t n)
    {
        Ensure(n);
        std::memcpy(m_p, s, n);
        m_p += n;
    }
    void Ensure(std::size_t n)
    {
        if (std::size_t(m_end - m_p) < n) Grow(n);
    }
    void Grow(std::size_t n);
    void StartPrefault();
    void StopPrefault();
    // Writes the date, time and fraction of a tick count; returns the end.
    static char* ClockText(char* out, qint64 ticks);

    QByteArray m_buffer;
    char* m_p = nullptr;
    char* m_end = nullptr;
    int m_depth = 0;
    Sink m_sink;
    std::jthread m_prefault;
};

} // namespace Tarnfetch::Core
