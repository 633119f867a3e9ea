/*
 * Supplies Vietnamese wording for Qt's own dialogs, buttons and text menus. Install registers a
 * single translator with the application; Qt then calls translate for each text it looks up. That
 * call answers only while the program's language is Vietnamese, trying Qt's catalogue first and
 * the built-in table second. The table is built once, at the first lookup, from the constant rows
 * below, and an empty result leaves the text to other translators or to its source wording.
 */
#include "ui/common/QtTexts.h"

#include "core/model/L.h"

#include <QApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>

namespace Tarnfetch {
namespace {

// Context and Source must match what Qt passes byte for byte, ampersands and line breaks included:
// "Open" and "&Open" are separate rows. The ampersand in the translation marks the shortcut letter
// and may sit on a different one, and placeholders such as %1 have to be kept for Qt to fill in.
struct Entry {
    const char* Context;
    const char* Source;
    const char* Vietnamese;
};

// The texts of Qt's file picker, message boxes, standard buttons and a text
// box's menu, worded as the program's own table words the same things.
constexpr Entry kEntries[] = {
    {"QFileDialog", "Look in:", "Xem trong:"},
    {"QFileDialog", "File &name:", "Tên &file:"},
    {"QFileDialog", "Files of type:", "Loại file:"},
    {"QFileDialog", "Directory:", "Thư mục:"},
    {"QFileDialog", "&Open", "&Mở"},
    {"QFileDialog", "&Save", "&Lưu"},
    {"QFileDialog", "&Choose", "&Chọn"},
    {"QFileDialog", "Open", "Mở"},
    {"QFileDialog", "Save As", "Lưu thành"},
    {"QFileDialog", "Find Directory", "Chọn thư mục"},
    {"QFileDialog", "Back", "Quay lại"},
    {"QFileDialog", "Forward", "Tiến tới"},
    {"QFileDialog", "Parent Directory", "Thư mục cha"},
    {"QFileDialog", "Create New Folder", "Tạo thư mục mới"},
    {"QFileDialog", "Create a New Folder", "Tạo thư mục mới"},
    {"QFileDialog", "List View", "Dạng danh sách"},
    {"QFileDialog", "Detail View", "Dạng chi tiết"},
    {"QFileDialog", "Sidebar", "Thanh bên"},
    {"QFileDialog", "Recent Places", "Vị trí gần đây"},
    {"QFileDialog", "Show &hidden files", "Hiện file ẩ&n"},
    {"QFileDialog", "&Rename", "Đổi &tên"},
    {"QFileDialog", "&Delete", "&Xóa"},
    {"QFileDialog", "&New Folder", "Thư mục &mới"},
    {"QFileDialog", "New Folder", "Thư mục mới"},
    {"QFileDialog", "All Files (*)", "Tất cả file (*)"},
    {"QFileDialog", "%1 already exists.\nDo you want to replace it?", "%1 đã tồn tại.\nBạn có muốn ghi đè không?"},
    {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given.",
     "%1\nKhông tìm thấy file.\nHãy kiểm tra lại tên file."},
    {"QFileDialog", "%1\nDirectory not found.\nPlease verify the correct directory name was given.",
     "%1\nKhông tìm thấy thư mục.\nHãy kiểm tra lại tên thư mục."},
    {"QFileDialog", "'%1' is write protected.\nDo you want to delete it anyway?",
     "'%1' đang được chống ghi.\nBạn vẫn muốn xóa?"},
    {"QFileDialog", "Are you sure you want to delete '%1'?", "Bạn có chắc muốn xóa '%1'?"},
    {"QFileDialog", "Could not delete directory.", "Không thể xóa thư mục."},
    {"QFileSystemModel", "Name", "Tên"},
    {"QFileSystemModel", "Size", "Dung lượng"},
    {"QFileSystemModel", "Type", "Loại"},
    {"QFileSystemModel", "Date Modified", "Ngày sửa"},
    {"QFileSystemModel", "Computer", "Máy tính"},
    {"QAbstractFileIconProvider", "Folder", "Thư mục"},
    {"QAbstractFileIconProvider", "File", "File"},
    {"QAbstractFileIconProvider", "%1 File", "File %1"},
    {"QAbstractFileIconProvider", "Drive", "Ổ đĩa"},
    {"QPlatformTheme", "OK", "Đồng ý"},
    {"QPlatformTheme", "&OK", "&Đồng ý"},
    {"QPlatformTheme", "Cancel", "Hủy"},
    {"QPlatformTheme", "&Cancel", "&Hủy"},
    {"QPlatformTheme", "Open", "Mở"},
    {"QPlatformTheme", "Save", "Lưu"},
    {"QPlatformTheme", "&Save", "&Lưu"},
    {"QPlatformTheme", "Close", "Đóng"},
    {"QPlatformTheme", "&Close", "Đó&ng"},
    {"QPlatformTheme", "&Yes", "&Có"},
    {"QPlatformTheme", "&No", "&Không"},
    {"QPlatformTheme", "Yes to &All", "Có với &tất cả"},
    {"QPlatformTheme", "N&o to All", "Kh&ông với tất cả"},
    {"QPlatformTheme", "Apply", "Áp dụng"},
    {"QPlatformTheme", "Reset", "Đặt lại"},
    {"QPlatformTheme", "Help", "Trợ giúp"},
    {"QPlatformTheme", "Discard", "Bỏ"},
    {"QPlatformTheme", "Retry", "Thử lại"},
    {"QPlatformTheme", "Ignore", "Bỏ qua"},
    {"QPlatformTheme", "Abort", "Hủy bỏ"},
    {"QLineEdit", "&Undo", "&Hoàn tác"},
    {"QLineEdit", "&Redo", "&Làm lại"},
    {"QLineEdit", "Cu&t", "Cắ&t"},
    {"QLineEdit", "&Copy", "&Sao chép"},
    {"QLineEdit", "&Paste", "&Dán"},
    {"QLineEdit", "Delete", "Xóa"},
    {"QLineEdit", "Select All", "Chọn tất cả"},
    {"QWidgetTextControl", "&Undo", "&Hoàn tác"},
    {"QWidgetTextControl", "&Redo", "&Làm lại"},
    {"QWidgetTextControl", "Cu&t", "Cắ&t"},
    {"QWidgetTextControl", "&Copy", "&Sao chép"},
    {"QWidgetTextControl", "Copy &Link Location", "Sao chép địa chỉ &liên kết"},
    {"QWidgetTextControl", "&Paste", "&Dán"},
    {"QWidgetTextControl", "Delete", "Xóa"},
    {"QWidgetTextControl", "Select All", "Chọn tất cả"},
};

// Builds the lookup on first use and returns the same hash afterwards. The zero byte between the
// two parts keeps keys distinct, since neither C string can contain one; without it "ab" with "c"
// would equal "a" with "bc". If two rows share a key, the later one replaces the earlier.
const QHash<QByteArray, QString>& Table()
{
    static const QHash<QByteArray, QString> table = [] {
        QHash<QByteArray, QString> t;
        for (const Entry& e : kEntries)
            t.insert(QByteArray(e.Context) + '\0' + e.Source, QString::fromUtf8(e.Vietnamese));
        return t;
    }();
    return table;
}

} // namespace

// Creates and registers the translator on the first call; later calls return at once, so it cannot
// be installed twice.
void QtTexts::Install(QApplication& app)
{
    static QtTexts* texts = nullptr;
    if (texts) return;
    texts = new QtTexts;
    // The application owns the translator and deletes it, so nothing here frees it.
    texts->setParent(&app);
    // The result is kept because the catalogue may be absent on a system; the table then has to
    // answer alone.
    texts->m_loaded = texts->m_qt.load(QLocale(QLocale::Vietnamese), QStringLiteral("qtbase"), QStringLiteral("_"),
                                       QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    // Registered whatever the current language is, since translate checks that for itself.
    QCoreApplication::installTranslator(texts);
}

// Looks only in the built-in table, regardless of the program's language. A text without a row
// yields a null string.
QString QtTexts::Vietnamese(const char* context, const char* sourceText)
{
    // Building a key needs both strings, and a null one could not be appended to it.
    if (!context || !sourceText) return {};
    return Table().value(QByteArray(context) + '\0' + sourceText);
}

// The plural count and the disambiguation reach only Qt's catalogue; the table knows context and
// source alone.
QString QtTexts::translate(const char* context, const char* sourceText, const char* disambiguation, int n) const
{
    // Tested on each call, so the translator follows the language setting without being removed or
    // reinstalled. Texts already shown change only when they are looked up again.
    if (!L::Vietnamese()) return {};
    if (m_loaded) {
        const QString qt = m_qt.translate(context, sourceText, disambiguation, n);
        // An empty answer means the catalogue lacks this text, so the search goes on in the table.
        if (!qt.isEmpty()) return qt;
    }
    return Vietnamese(context, sourceText);
}

} // namespace Tarnfetch
