#pragma once

// A strict one-pass JSON reader over UTF-8 bytes: RFC 8259 grammar only (no
// comments, no trailing commas), nesting at most 64 levels, typed numbers.
// Every failure throws JsonError.

#include "core/model/DateTime.h"

#include <QByteArrayView>
#include <QString>
#include <string>
#include <string_view>

namespace Tarnfetch::Core {

class JsonReader {
public:
    static constexpr int MaxDepth = 64;

    explicit JsonReader(QByteArrayView utf8);

    // Root framing: skips a UTF-8 byte-order mark; fails on an empty or
    // white-space-only text.
    void BeginRoot();
    // Fails when anything but white space follows the root value.
    void EndRoot();
    // Reading a list from within instead: the reader stands at byte at of
    // the text, inside the root array, before the next of its elements.
    void BeginWithinArray(qsizetype at);
    // Bytes read so far, from the start of the text.
    qsizetype Offset() const { return m_p - m_begin; }

    // Consumes a literal null when one stands next.
    bool TryNull();

    // The kind of the next value, read from its first character; nothing is
    // consumed. Invalid when no value can start there.
    enum class ValueKind { Object, Array, String, Number, True, False, Null, Invalid };
    ValueKind NextKind();

    // Containers. Begin* fails unless the value is one; Next* moves to the
    // next member or element and returns false at the closing bracket.
    void BeginObject();
    bool NextMember(bool first);
    // The member name (unescaped UTF-8), with the colon consumed. The view
    // lives until the next read.
    std::string_view MemberName();
    // A member name as a map key, with the colon consumed.
    QString MemberKey();
    void BeginArray();
    bool NextElement(bool first);

    // Values; each fails on the wrong JSON kind or range.
    bool Bool();
    qint32 Int32();
    qint64 Int64();
    double Double();
    // A string value. Lone surrogate escapes and malformed UTF-8 become U+FFFD.
    QString String();
    // The same, sharing same's storage when it is the same text: the records
    // of a long list repeat many of their texts (folders, agents, referrers).
    QString String(const QString& same);
    // True once a read has had to put U+FFFD in place of what the text held.
    bool Replaced() const { return m_replaced; }
    // A string value as UTF-8 bytes: ASCII without escapes as a view into
    // the input, anything else unescaped into a buffer that lives until the
    // next read.
    std::string_view Utf8String();
    DateTime DateTimeValue();
    DateTimeOffset DateTimeOffsetValue();
    // An enumeration: a member name in any letter case, or a 32-bit integer.
    qint32 EnumValue(const char* const* names, int count);

    // Skips one whole value of any kind, checking its grammar.
    void SkipValue();

    [[noreturn]] void Fail(const char* what) const;

private:
    struct Number {
        const char* Begin;
        const char* End;
        bool Negative;
        bool Integral; // no fraction, no exponent
        bool Overflow; // too many digits for any 64-bit integer
        quint64 Magnitude;
    };

    void SkipWhiteSpace()
    {
        // Most values follow a single space or nothing; line breaks and
        // indentation take the long way.
        if (m_p < m_end && static_cast<unsigned char>(*m_p) > ' ') return;
        if (m_end - m_p >= 2 && *m_p == ' ' && static_cast<unsigned char>(m_p[1]) > ' ') {
            ++m_p;
            return;
        }
        SkipWhiteSpaceRun();
    }
    void SkipWhiteSpaceRun();
    char Peek()
    {
        SkipWhiteSpace();
        return m_p < m_end ? *m_p : '\0';
    }
    void Enter();
    Number ScanNumber();
    qint64 Integer(qint64 min, qint64 max);
    // Decodes the escape at m_p (at its backslash) into one code point.
    char32_t Escape();
    void Colon();
    void SkipString();
    void Literal(const char* word, std::size_t n);

    const char* m_begin;
    const char* m_p;
    const char* m_end;
    int m_depth = 0;
    bool m_replaced = false;
    std::string m_utf8;
};

} // namespace Tarnfetch::Core
