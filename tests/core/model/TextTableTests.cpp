/*
 * Tests the table of English keys and Vietnamese texts, and the lookup and formatting functions
 * built on it. The table is compared with a key list read from a fixture file and with the
 * literals found by scanning the source tree, so a key changed in one place fails until the others
 * follow. The language is one switch shared by the whole process: the test class turns Vietnamese
 * off around each test, and a test that needs it turns it on itself.
 */
#include "core/model/L.h"
#include "core/model/TextTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Tarnfetch;

namespace {

// The fixture writes one key a line with JSON's \n and \" escapes.
QString Decode(const QString& line)
{
    QString out;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u'\\' && i + 1 < line.size() && (line[i + 1] == u'n' || line[i + 1] == u'"')) {
            // The index moves on to the escaped character here, so the loop does not copy it a
            // second time.
            out += line[++i] == u'n' ? u'\n' : u'"';
        } else {
            out += line[i];
        }
    }
    return out;
}

QStringList FixtureKeys()
{
    QFile file(QStringLiteral(TARNFETCH_FIXTURES_DIR "/text-keys.txt"));
    // An unreadable fixture gives an empty list, which the size check in the first test reports.
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList keys;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
        if (!line.isEmpty()) keys << Decode(line);
    return keys;
}

// Matches are returned in text order with repeats kept. Comparing two of these lists therefore
// also demands the same order: "{1} {0}" does not match "{0} {1}".
QStringList Placeholders(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\{\\d+\\}"));
    QStringList found;
    for (auto it = pattern.globalMatch(text); it.hasNext();) found << it.next().captured();
    return found;
}

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

bool NamesWindows(const QString& text)
{
    return text.contains(u"Windows") || text.contains(u"Recycle Bin");
}

// Every test starts and ends in English, so the language never leaks between tests.
class TextTableTest : public ::testing::Test {
protected:
    void SetUp() override { L::SetVietnamese(false); }
    void TearDown() override { L::SetVietnamese(false); }
};

} // namespace

TEST_F(TextTableTest, HoldsExactlyTheListedKeysInOrder)
{
    const QStringList keys = FixtureKeys();
    ASSERT_EQ(keys.size(), 511);
    // The set drops repeats, so an equal size proves that no key is listed twice.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 511);
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const QString& k) { return !Placeholders(k).isEmpty(); }), 81);
    // These counts also guard the decoding: if \n stopped becoming a line break, this one would
    // fall to 0.
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const QString& k) { return k.contains(u'\n'); }), 10);

    // Lists are compared, not sets, so the table rows must keep the order of the fixture.
    QStringList table;
    for (const TextPair& row : TextTable::Vietnamese()) table << U(row.English);
    EXPECT_EQ(table, keys);

    // Messages added by this build never shadow a listed key.
    for (const TextPair& row : TextTable::Additional()) EXPECT_FALSE(keys.contains(U(row.English))) << row.English;
}

TEST_F(TextTableTest, EveryVietnameseTextKeepsPlaceholdersAndLineBreaks)
{
    // The only keys whose Vietnamese equals the English; of the added ones, the peer
    // list's "Tracker" column, a word the Vietnamese texts keep as it is.
    const QSet<QString> same{U("Tarn Master"), U("Referer"), U("Video"), U("Playlist"), U("Video: {0}"),
                             U("Tracker")};
    // Needed for the lookup at the end of the loop, which would return the English text otherwise.
    L::SetVietnamese(true);
    QList<TextPair> rows(TextTable::Vietnamese().begin(), TextTable::Vietnamese().end());
    rows.append(QList<TextPair>(TextTable::Additional().begin(), TextTable::Additional().end()));
    for (const TextPair& row : rows) {
        const QString key = U(row.English), vi = U(row.Text);
        SCOPED_TRACE(row.English);
        EXPECT_EQ(Placeholders(vi), Placeholders(key));
        EXPECT_EQ(vi.count(u'\n'), key.count(u'\n'));
        // This works both ways: an untranslated row must be in the set, and a row in the set must
        // stay untranslated.
        EXPECT_EQ(vi == key, same.contains(key));
        EXPECT_FALSE(NamesWindows(vi));
        EXPECT_EQ(L::T(key), vi);
    }
}

// These translations are fixed word for word, so changing one in the table means changing it here
// too.
TEST_F(TextTableTest, UsesTheGivenVietnameseTexts)
{
    const struct { const char* english; const char* vietnamese; } given[] = {
        {"Queued", "Đang chờ"},
        {"Connecting", "Đang kết nối"},
        {"Downloading", "Đang tải"},
        {"Checking", "Đang kiểm tra"},
        {"Paused", "Tạm dừng"},
        {"Completed", "Hoàn thành"},
        {"Error", "Lỗi"},
        {"Seeding", "Đang seed"},
        {"Merging", "Đang ghép"},
        {"Files", "Tệp"},
        {"Video tools", "Công cụ video"},
        {"File", "Tệp"},
        {"Tarn Master", "Tarn Master"},
        {"{0}d {1}h", "{0}n {1}g"},
        {"Retry {0}: {1}", "Lần thử lại {0}: {1}"},
        {"{0} active · {1} queued", "{0} đang tải · {1} đang chờ"},
        {"Invalid file extension: {0}. Example: zip, exe, tar.gz.", "Đuôi file không hợp lệ: {0}. Ví dụ: zip, exe, tar.gz."},
        {"Invalid URL pattern", "Mẫu liên kết không hợp lệ"},
        {"The temporary folder is not writable:\n{0}", "Không thể ghi vào thư mục tạm:\n{0}"},
        {"Exit", "Thoát hoàn toàn"},
        {"The new link did not report a usable file size. Restarting will begin with a fresh probe.",
         "Liên kết mới không cho biết dung lượng hợp lệ. Khi bắt đầu, ZEV sẽ kiểm tra lại và tải mới."},
    };
    L::SetVietnamese(true);
    for (const auto& g : given) EXPECT_EQ(L::T(U(g.english)), U(g.vietnamese)) << g.english;
}

// Runs in English, where keys that name Windows features are shown with other wording. The first
// loop checks the replacement rows; the second checks that each key naming Windows has such a row
// and that the other keys are shown unchanged.
TEST_F(TextTableTest, WindowsServicesShowLinuxWording)
{
    QSet<QString> linux;
    for (const TextPair& row : TextTable::LinuxEnglish()) {
        const QString key = U(row.English), shown = U(row.Text);
        SCOPED_TRACE(row.English);
        linux << key;
        // A replacement whose key is not in the fixture list, for example through a typo, fails
        // here.
        EXPECT_TRUE(FixtureKeys().contains(key));
        EXPECT_EQ(Placeholders(shown), Placeholders(key));
        EXPECT_EQ(shown.count(u'\n'), key.count(u'\n'));
        EXPECT_FALSE(NamesWindows(shown));
        EXPECT_EQ(L::T(key), shown);
    }
    for (const QString& key : FixtureKeys()) {
        if (NamesWindows(key)) {
            EXPECT_TRUE(linux.contains(key)) << key.toStdString();
        } else {
            // Every other key shows as written while Vietnamese is off.
            EXPECT_EQ(L::T(key), key);
        }
    }
    EXPECT_EQ(L::T(U("Start with Windows")), U("Start at login"));
    EXPECT_EQ(L::T(U("Windows temporary folder")), U("System temporary folder"));
}

// A key must match in case, spaces and final full stop. A miss returns the text it was given, the
// empty string included, so an unknown message still shows in English.
TEST_F(TextTableTest, LooksUpExactKeysOnly)
{
    L::SetVietnamese(true);
    EXPECT_EQ(L::T(U("File")), U("Tệp"));
    EXPECT_EQ(L::T(U("Invalid link.")), U("Liên kết không hợp lệ."));
    for (const char* miss : {"file", "FILE", "Invalid link", "Invalid link. ", " Invalid link.", "Not a key at all", ""})
        EXPECT_EQ(L::T(U(miss)), U(miss)) << '"' << miss << '"';
}

TEST_F(TextTableTest, ChangedFiresOnlyForANewValue)
{
    int changes = 0;
    bool seenOn = false;
    // The slot reads the language back inside the signal, which proves that the new value is
    // stored before listeners run.
    const auto connection = QObject::connect(L::Notifier(), &LanguageNotifier::Changed, [&] {
        ++changes;
        seenOn = L::Vietnamese();
    });
    // SetUp has already set this value, so no signal may follow.
    L::SetVietnamese(false);
    EXPECT_EQ(changes, 0);
    L::SetVietnamese(true);
    EXPECT_EQ(changes, 1); // synchronous, after the value is stored
    EXPECT_TRUE(seenOn);
    L::SetVietnamese(true);
    EXPECT_EQ(changes, 1);
    L::SetVietnamese(false);
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(seenOn);
    // The lambda refers to local variables by reference. Left connected, it would use them after
    // their lifetime when a later test changes the language.
    QObject::disconnect(connection);
}

TEST_F(TextTableTest, FormatsPlaceholdersAndInvariantNumbers)
{
    // Doubled braces stand for single ones, and a placeholder without an argument or in a
    // malformed form stays as written. Inserted text is not scanned again: with the argument
    // "{1}", "{0}{0}" gives "{1}{1}".
    const struct { QString format; QStringList args; QString expected; } cases[] = {
        {U("{0} of {1}"), {U("a"), U("b")}, U("a of b")},
        {U("{1} before {0}, {0} again"), {U("x"), U("y")}, U("y before x, x again")},
        {U("{{0}} is literal, }} and {{ too"), {U("x")}, U("{0} is literal, } and { too")},
        {U("{2} has no argument"), {U("x")}, U("{2} has no argument")},
        {U("{x} {} { 0} {0"), {U("a")}, U("{x} {} { 0} {0")},
        {U("{0}{0}"), {U("{1}")}, U("{1}{1}")},
    };
    for (const auto& c : cases) EXPECT_EQ(L::FormatWith(c.format, c.args), c.expected) << c.format.toStdString();

    // Doubles use the digits needed to read the same value back, so 0.1 + 0.2 shows all 17. Plain
    // notation holds for 123456789012345 and 0.0001, while 1e15 and 1.25e-5 switch to an exponent
    // with a sign and at least two digits. The largest 64-bit integer must keep its last digit,
    // which a detour through double would lose.
    const struct { QString text; const char* expected; } numbers[] = {
        {L::ToText(-3), "-3"},
        {L::ToText(Q_INT64_C(9223372036854775807)), "9223372036854775807"},
        {L::ToText(1.5), "1.5"},
        {L::ToText(0.1 + 0.2), "0.30000000000000004"},
        {L::ToText(100000.0), "100000"},
        {L::ToText(123456789012345.0), "123456789012345"},
        {L::ToText(1e15), "1E+15"},
        {L::ToText(1.25e-5), "1.25E-05"},
        {L::ToText(0.0001), "0.0001"},
        {L::ToText(0.00012), "0.00012"},
        {L::ToText(-2.5e20), "-2.5E+20"},
        {L::ToText(true), "True"},
    };
    for (const auto& n : numbers) EXPECT_EQ(n.text.toStdString(), n.expected);

    EXPECT_EQ(L::F(U("Seeded {0}h {1}m"), 3, 7), U("Seeded 3h 7m"));
    // The key is translated first and filled in afterwards, so the arguments land in the
    // Vietnamese text.
    L::SetVietnamese(true);
    EXPECT_EQ(L::F(U("Retry {0}: {1}"), 2, "timed out"), U("Lần thử lại 2: timed out"));
    EXPECT_EQ(L::F(U("The temporary folder is not writable:\n{0}"), U("/x")), U("Không thể ghi vào thư mục tạm:\n/x"));
}

// Each lookup must give one complete text, English or Vietnamese, while the main thread keeps
// switching. The two lookups in the loop are judged apart because the language may change between
// them.
TEST_F(TextTableTest, ConcurrentLookupsWhileTheLanguageChanges)
{
    const QString key = U("Retry {0}: {1}");
    const QString en = U("Retry 1: x"), vi = U("Lần thử lại 1: x");
    // Declared before the workers, which hold a reference to it, so it outlives them even if the
    // test leaves early.
    std::atomic<int> wrong{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                const QString text = L::F(key, 1, "x");
                if (text != en && text != vi) ++wrong;
                const QString file = L::T(U("File"));
                if (file != U("File") && file != U("Tệp")) ++wrong;
            }
        });
    }
    // Each call changes the value, starting with true at i = 0 and ending with false at i = 199.
    for (int i = 0; i < 200; ++i) L::SetVietnamese(i % 2 == 0);
    // Destroying a jthread joins it, so the threads are finished before the count is read.
    workers.clear();
    EXPECT_EQ(wrong.load(), 0);
}

// Every literal text the code passes to L::T or L::F has a table entry, so
// no message shows in English while Vietnamese is on.
TEST_F(TextTableTest, EveryTextTheCodeTranslatesHasAnEntry)
{
    QSet<QString> keys;
    for (const auto& part : {TextTable::Vietnamese(), TextTable::Additional()})
        for (const TextPair& row : part) keys.insert(U(row.English));

    // The group takes one quoted literal, stepping over escaped quotes. Calls that pass a variable
    // do not match and go unchecked. Only the first of several adjacent literals is taken, so a
    // key has to be written as one piece to be found in the table.
    static const QRegularExpression call(QStringLiteral(R"re(L::[TF]\(\s*(?:QStringLiteral\()?"((?:[^"\\]|\\.)*)")re"));
    // L::Plural(n, "one", "many", ...): both keys.
    static const QRegularExpression plural(
        QStringLiteral(R"re(L::Plural\([^,]+,\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)")re"));
    int seen = 0;
    QDirIterator it(QStringLiteral(TARNFETCH_SOURCE_DIR "/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(file.readAll());
        QStringList found;
        for (auto m = call.globalMatch(source); m.hasNext();) found << m.next().captured(1);
        for (auto m = plural.globalMatch(source); m.hasNext();) {
            const auto match = m.next();
            found << match.captured(1) << match.captured(2);
        }
        for (const QString& raw : found) {
            // The captured text is still source code, so its \n and \" must be decoded before it
            // can equal a table key.
            const QString key = Decode(raw);
            ++seen;
            EXPECT_TRUE(keys.contains(key)) << path.toStdString() << ": " << key.toStdString();
        }
    }
    // Without this, a wrong directory or a pattern that matches nothing would let the test pass
    // with nothing checked.
    EXPECT_GT(seen, 10);
}
