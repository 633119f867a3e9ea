// The theme's colours and keys, the system choice through a portal on a
// private bus, the icons' geometry, and window fitting.

#include "core/model/Errors.h"
#include "ui/common/AppTheme.h"
#include "ui/common/FlatButton.h"
#include "ui/common/Icons.h"
#include "ui/common/ScreenFit.h"
#include "ui/common/SystemTheme.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace Tarnfetch {
namespace {

// The alpha comes first and is compared too, so a colour with the right red, green and blue but
// the wrong opacity still fails.
QString Hex(const QColor& c) { return c.name(QColor::HexArgb).toUpper(); }

// The theme is process-wide state reached through static calls. Each test leaves it light, with
// the system choice light as well, so the next test doesn't depend on what ran before.
class Theme : public ::testing::Test {
protected:
    void TearDown() override
    {
        AppTheme::SetSystemDark(false);
        AppTheme::Apply(QStringLiteral("light"));
    }
};

TEST_F(Theme, BlendSoftAndRgbFollowTheRules)
{
    // Each channel moves from a towards b by the fraction t. In the first row red goes from 221
    // towards 22: 221 - 0.2 * 199 = 181.2, which is kept as 181, or B5.
    struct Case {
        quint32 a, b;
        double t;
        const char* want;
    } cases[] = {
        {0xDDE2EA, 0x161A22, 0.2, "#FFB5BAC2"},
        {0x252B37, 0xE8EBF1, 0.2, "#FF4C515C"},
        {0x000000, 0xFFFFFF, 1.0, "#FFFFFFFF"},
        {0x102030, 0x102030, 0.5, "#FF102030"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(AppTheme::Blend(AppTheme::Rgb(c.a), AppTheme::Rgb(c.b), c.t)), c.want);
    // Opaque even from a translucent input; huge and NaN fractions saturate and zero.
    EXPECT_EQ(AppTheme::Blend(AppTheme::WithAlpha(AppTheme::Rgb(0x102030), 10), AppTheme::Rgb(0x102030), 0).alpha(), 255);
    // A fraction of 1e12 takes the channel far beyond what an int holds, so the limit has to be
    // applied before the value becomes an integer.
    EXPECT_EQ(AppTheme::Blend(AppTheme::Rgb(0), AppTheme::Rgb(0xFFFFFF), 1e12).red(), 255);
    EXPECT_EQ(AppTheme::Blend(AppTheme::Rgb(0), AppTheme::Rgb(0xFFFFFF), std::nan("")).red(), 0);
    // The colour keeps its channels E5484D and takes the alpha 0x24, which is 36 of 255 or about
    // 14 percent.
    EXPECT_EQ(Hex(AppTheme::Soft(AppTheme::Danger)), "#24E5484D");
    EXPECT_EQ(Hex(AppTheme::Rgb(0x3B82F6)), "#FF3B82F6");
}

TEST_F(Theme, FillWritesTheControlKeysOfEachPalette)
{
    // Looks a key up by a plain scan; if a name occurred twice, the last entry would win. A
    // missing name leaves an invalid QColor, which prints as opaque black and so fails against the
    // literal colours below.
    auto key = [](const AppTheme::Palette& p, const QString& name) {
        QColor found;
        for (const auto& [k, c] : AppTheme::Fill(p))
            if (k == name) found = c;
        return Hex(found);
    };
    // The two pointer-over borders are the results of the first two blend rows above, so a change
    // to the blend fraction or to either palette shows up here.
    EXPECT_EQ(key(AppTheme::Light(), "TextControlBorderBrushPointerOver"), "#FFB5BAC2");
    EXPECT_EQ(key(AppTheme::Dark(), "ComboBoxBorderBrushPointerOver"), "#FF4C515C");
    EXPECT_EQ(key(AppTheme::Dark(), "ListBoxItemForegroundSelectedPressed"), "#FF9DB2FF");
    EXPECT_EQ(key(AppTheme::Light(), "CheckBoxForegroundIndeterminatePressed"), "#FF161A22");
    EXPECT_EQ(key(AppTheme::Light(), "TextControlBorderBrushFocused"), Hex(AppTheme::Accent));
    EXPECT_EQ(key(AppTheme::Dark(), "Bg"), "#FF0E1116");
}

TEST_F(Theme, ApplyTakesOnlyExactNamesAndOtherwiseFollowsTheSystem)
{
    // With the system dark, a name that isn't recognised ends up dark. "Light" with a capital
    // would give a light theme if case were ignored, so it shows that the match is exact.
    AppTheme::SetSystemDark(true);
    for (const char* value : {"system", "Light", "", "DARK"}) {
        AppTheme::Apply(QString::fromLatin1(value));
        EXPECT_TRUE(AppTheme::IsDark()) << value;
    }
    AppTheme::Apply(QStringLiteral("light"));
    EXPECT_FALSE(AppTheme::IsDark());
    // The system is light again, so a dark result can come from the explicit name alone.
    AppTheme::SetSystemDark(false);
    AppTheme::Apply(QStringLiteral("dark"));
    EXPECT_TRUE(AppTheme::IsDark());
}

TEST_F(Theme, ABoundLabelReColoursWithoutBeingRebuilt)
{
    AppTheme::Apply(QStringLiteral("light"));
    QLabel label(QStringLiteral("x"));
    AppTheme::SetFg(&label, "SubText");
    // The label is never shown, so Qt has not polished it yet. Polishing by hand brings its
    // palette up to date before the colour is read, and again after the switch.
    label.ensurePolished();
    EXPECT_EQ(label.palette().color(QPalette::WindowText).name().toUpper(), "#5F6878");
    AppTheme::Apply(QStringLiteral("dark"));
    label.ensurePolished();
    EXPECT_EQ(label.palette().color(QPalette::WindowText).name().toUpper(), "#8A93A6");
}

TEST_F(Theme, DrawnLogoKeepsItsProportions)
{
    // At size 40 the radius is 0.22, the border 0.04 and the margin 0.2 of the size. At size 20
    // the border would come to 0.8, but 1 is expected, so it doesn't get thinner than one pixel.
    const auto g40 = AppTheme::DrawnLogoGeometry(40);
    EXPECT_DOUBLE_EQ(g40.CornerRadius, 8.8);
    EXPECT_DOUBLE_EQ(g40.BorderThickness, 1.6);
    EXPECT_DOUBLE_EQ(g40.Margin, 8);
    EXPECT_DOUBLE_EQ(AppTheme::DrawnLogoGeometry(20).BorderThickness, 1);
    EXPECT_FALSE(AppTheme::LogoMark(36).isNull());
}

// A settings portal of our own on a private session bus.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Atomic because the test's thread writes it while the portal's thread reads it in Read. The
    // value 1 asks for dark and 2 for light.
    std::atomic<uint> Scheme{1};
public slots:
    // Runs on the portal's thread for a call that arrives over the bus. Any other group or key
    // gets an empty variant.
    QDBusVariant Read(const QString& group, const QString& key)
    {
        if (group != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) return {};
        // Older portals wrap the value twice.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(Scheme.load())));
    }
};

TEST_F(Theme, SystemChoiceComesFromThePortalAndFollowsItsChanges)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess bus;
    // Without forking the daemon stays this QProcess's own child, so the kill at the end reaches
    // it. It prints its address as a line on standard output, which is read below.
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    {
        QDBusConnection conn = QDBusConnection::connectToBus(address, QStringLiteral("portal-test"));
        ASSERT_TRUE(conn.isConnected());
        // The portal answers on its own thread while this one waits in a blocking call.
        QThread portalThread;
        // It has no parent, because Qt refuses to move an object with a parent to another thread.
        // It is therefore deleted by hand once that thread has ended.
        auto* portal = new FakePortal;
        portal->moveToThread(&portalThread);
        portalThread.start();
        ASSERT_TRUE(conn.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        ASSERT_TRUE(conn.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                        QDBusConnection::ExportAllSlots));
        // A second, separately named connection makes the calls travel over the bus to the portal,
        // as they would between two programs.
        QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("portal-client"));
        EXPECT_EQ(SystemTheme::ReadPortal(client), std::optional<bool>(true));
        // The next read must ask the portal again; a remembered answer would still say dark.
        portal->Scheme = 2;
        EXPECT_EQ(SystemTheme::ReadPortal(client), std::optional<bool>(false));

        // The theme follows the system and starts light, so a dark theme later on can only come
        // from the signal reaching the watcher.
        AppTheme::Apply(QStringLiteral("system"));
        AppTheme::SetSystemDark(false);
        SystemTheme watcher(nullptr);
        ASSERT_TRUE(watcher.Connect(client));
        // The signal is built by hand, since FakePortal declares none. It goes out on the
        // connection that owns the portal's service name, so its sender is the one a client
        // expects.
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                          QStringLiteral("org.freedesktop.portal.Settings"),
                                                          QStringLiteral("SettingChanged"));
        // Here the value is wrapped once, while Read wraps it twice, so both forms are covered. It
        // has to be a uint, because D-Bus carries the type along with the value.
        changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(uint(1)));
        // One round trip on the client's connection: its own look-up of the portal's owner,
        // asked when it connected, has been answered by then.
        EXPECT_EQ(client.interface()->serviceOwner(QStringLiteral("org.freedesktop.portal.Desktop")).value(),
                  conn.baseService());
        // The watch's match rule reaches the bus on its own time: the change is sent until it arrives.
        for (int i = 0; i < 100 && !AppTheme::IsDark(); ++i) {
            ASSERT_TRUE(conn.send(changed));
            // Waiting this way runs the event loop, without which the signal would not be
            // delivered. A hundred turns of 50 ms give up after about five seconds.
            QTest::qWait(50);
        }
        EXPECT_TRUE(AppTheme::IsDark());
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-client"));
        // The object leaves the bus before its thread stops, and is deleted after the thread has
        // ended, so no call can reach it half way. The QThread must also have finished before it
        // goes out of scope.
        conn.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-test"));
        portalThread.quit();
        portalThread.wait();
        delete portal;
    }
    // No portal on the bus: nothing, and the platform palette decides.
    EXPECT_EQ(SystemTheme::ReadPortal(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                                     QStringLiteral("none"))),
              std::nullopt);
    bus.kill();
    bus.waitForFinished();
}

// Pixels that plainly change between two pictures of the same control.
int Changed(const QImage& a, const QImage& b)
{
    int n = 0;
    // Only the area both pictures share is compared, so a difference in size neither reads outside
    // an image nor counts as a change.
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            // The differences of the three channels are added up and alpha is ignored. A shift of
            // 31 in each gives 93 and counts; 30 in each gives exactly 90 and does not.
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 90) ++n;
        }
    return n;
}

// Tabbing onto a control marks it clearly in both themes, the accent button
// and a ticked box included (their accent fill hid an accent ring).
TEST_F(Theme, KeyboardFocusIsVisibleOnEveryKindOfControl)
{
    for (const char* theme : {"light", "dark"}) {
        AppTheme::Apply(QString::fromLatin1(theme));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // Holds the focus while each control's unfocused picture is taken.
        auto* start = new QLineEdit;
        auto* accent = (new FlatButton(FlatButton::Look::Accent))->SetLabel(QStringLiteral("Download now"));
        auto* plain = (new FlatButton(FlatButton::Look::Plain))->SetLabel(QStringLiteral("Cancel"));
        auto* ghost = (new FlatButton(FlatButton::Look::Ghost))->SetLabel(QStringLiteral("Select all"));
        auto* ticked = new QCheckBox(QStringLiteral("Ticked"));
        ticked->setChecked(true);
        auto* empty = new QCheckBox(QStringLiteral("Empty"));
        // Adding a control to the layout hands it to the window, which deletes it at the end of
        // each theme's turn.
        for (QWidget* w : std::initializer_list<QWidget*>{start, accent, plain, ghost, ticked, empty}) layout->addWidget(w);
        window.show();
        window.activateWindow();
        // A widget reports focus only while its window is active, so without this wait the
        // hasFocus check below could fail by chance.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        for (QWidget* control : std::initializer_list<QWidget*>{accent, plain, ghost, ticked, empty}) {
            SCOPED_TRACE(std::string(theme) + " " + control->metaObject()->className());
            // Focus moves away first, so the picture before shows the control at rest. The Tab
            // reason is what Qt passes for keyboard navigation, which a control may draw
            // differently from a click.
            start->setFocus(Qt::TabFocusReason);
            const QImage before = control->grab().toImage();
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(control->hasFocus());
            const QImage after = control->grab().toImage();
            EXPECT_GE(Changed(before, after), 30);
        }
    }
}

TEST(Icons, EveryIconParsesAndIsSharedAndKeepsItsFillRule)
{
    const QString all[] = {Icons::Delete, Icons::PauseAll, Icons::ResumeAll, Icons::CheckCircle, Icons::Info,
                           Icons::Sun, Icons::Moon, Icons::Add, Icons::Refresh, Icons::Settings, Icons::Extension,
                           Icons::Search, Icons::Download, Icons::Video, Icons::Clear, Icons::SelectAll,
                           Icons::SelectNone, Icons::List, Icons::Language, Icons::Clock, Icons::Folder, Icons::Pause,
                           Icons::Play, Icons::OpenExternal, Icons::Copy, Icons::Link, Icons::Rss,
                           Icons::ChevronDown, Icons::Segments, Icons::Magnet, Icons::KindVideo, Icons::KindAudio,
                           Icons::KindArchive, Icons::KindProgram, Icons::KindDisc, Icons::KindDocument,
                           Icons::KindImage, Icons::KindFile, Icons::LogoArrow};
    int marked = 0;
    for (const QString& icon : all) {
        const QPainterPath& path = Icons::Get(icon);
        // Comparing addresses shows that a second request returns the same stored path rather than
        // parsing the text again.
        EXPECT_EQ(&path, &Icons::Get(icon));
        const QRectF b = path.boundingRect();
        // Icons are drawn in a box 24 units wide; the 0.01 leaves room for rounding in the curves.
        // The area check further down catches a path that collapsed to a line or a point.
        EXPECT_GE(b.left(), -0.01) << icon.toStdString();
        EXPECT_LE(b.right(), 24.01) << icon.toStdString();
        EXPECT_GT(b.width() * b.height(), 20) << icon.toStdString();
        // In this path syntax a leading F1 selects the non-zero fill rule; without it the even-odd
        // rule applies.
        const bool f1 = icon.startsWith(QStringLiteral("F1"));
        marked += f1;
        EXPECT_EQ(path.fillRule(), f1 ? Qt::WindingFill : Qt::OddEvenFill);
    }
    // 26 of the 39 icons listed carry the prefix. Adding an icon with it, or dropping it from one,
    // means changing this number too.
    EXPECT_EQ(marked, 26);
    EXPECT_EQ(Icons::Get(Icons::Segments).boundingRect(), QRectF(2, 9, 20, 6));
}

TEST(Icons, ParsesTheSvgFormsAndRejectsBadText)
{
    // Arcs, relative commands, packed numbers and flags.
    const QPainterPath circle = Icons::Parse(QStringLiteral("M2,12a10,10 0 1,0 20,0a10,10 0 1,0 -20,0z"));
    // Two half circles of radius 10 run from (2,12) to (22,12) and back. Painter paths approximate
    // arcs with Bézier curves, hence the tolerance.
    EXPECT_NEAR(circle.boundingRect().width(), 20, 0.05);
    EXPECT_NEAR(circle.boundingRect().height(), 20, 0.05);
    EXPECT_TRUE(circle.contains(QPointF(12, 12)));
    // A second decimal point or a minus sign starts a new number, so "1.5.5" is 1.5 and 0.5. Arc
    // flags are single digits, so "104 0" is the flags 1 and 0 followed by the end point 4, 0.
    const QPainterPath packed = Icons::Parse(QStringLiteral("M1.5.5L-1-2h3v4H.5zM5 5a2 2 0 104 0"));
    EXPECT_EQ(packed.elementAt(0).x, 1.5);
    EXPECT_EQ(packed.elementAt(0).y, 0.5);
    EXPECT_EQ(packed.elementAt(1).x, -1);
    // In turn: a command without numbers, a point without its y, an unknown command, an arc flag
    // that is neither 0 nor 1, and a number before any command.
    for (const char* bad : {"L", "M1", "M1,2 X3,4", "M1,2A1,1 0 2,0 3,4", "12"})
        EXPECT_THROW(Icons::Parse(QString::fromLatin1(bad)), Core::FormatError) << bad;
}

TEST(Icons, NonZeroIconsHaveHolesWhereTheirInnerShapeRunsBackwards)
{
    // The ring of the info icon is hollow between the letter and the rim.
    QImage img(96, 96, QImage::Format_ARGB32);
    // A new QImage has undefined contents, so it must be cleared before the alpha values mean
    // anything.
    img.fill(Qt::transparent);
    QPainter p(&img);
    Icons::Paint(p, QRectF(0, 0, 96, 96), Icons::Info, Qt::black);
    p.end();
    // 96 pixels over 24 units make 4 pixels per unit, so these three samples lie on the centre
    // line at heights of about 0.25, 4 and 15 units.
    EXPECT_GT(qAlpha(img.pixel(48, 1)), 128);    // the rim
    EXPECT_LT(qAlpha(img.pixel(48, 16)), 10);    // inside the ring, above the dot
    EXPECT_GT(qAlpha(img.pixel(48, 60)), 128);   // the stem of the i
}

TEST(ScreenFitSteps, AvailableSizeDecorationsAndKeepingOnScreen)
{
    // 1280 / 1.25 = 1024, less 16 for the frame and another 16 to spare, gives 992. The height is
    // 680 / 1.25 = 544, less 40 and 16, giving 488.
    EXPECT_EQ(ScreenFit::Available(QRect(0, 0, 1280, 680), 1.25, {16, 40}), QSize(992, 488));
    // 300 by 150 units less the same amounts would leave 268 by 94, so the lower limit of 320 by
    // 240 applies.
    EXPECT_EQ(ScreenFit::Available(QRect(0, 0, 600, 300), 2, {16, 40}), QSize(320, 240));
    // A scale of zero counts as 1: 1000 - 32 = 968 and 800 - 56 = 744.
    EXPECT_EQ(ScreenFit::Available(QRect(0, 0, 1000, 800), 0, {16, 40}), QSize(968, 744));
    // An empty frame size means the frame isn't known yet, and 16 by 40 is assumed. Otherwise the
    // result is frame less content, here 810 - 800 and 630 - 600.
    EXPECT_EQ(ScreenFit::Decorations(QSize(), QSize(800, 600)), QSize(16, 40));
    EXPECT_EQ(ScreenFit::Decorations(QSize(810, 630), QSize(800, 600)), QSize(10, 30));
    // 200 pixels out at the right: back to the edge; wider than the work area: at its left.
    EXPECT_EQ(ScreenFit::KeepOnScreen(QRect(0, 0, 1280, 680), QPoint(680, 10), QSize(800, 400)), QPoint(480, 10));
    EXPECT_EQ(ScreenFit::KeepOnScreen(QRect(10, 20, 1280, 680), QPoint(-50, 5), QSize(1400, 900)), QPoint(10, 20));
}

TEST(ScreenFitSteps, AWindowLargerThanTheScreenIsClampedAndLimitsOnlyGoDown)
{
    QWidget w;
    w.resize(5000, 4000);
    // The minimum is too large for the screen as well. Qt doesn't let a widget shrink below its
    // minimum, so that has to come down for the size to fit.
    w.setMinimumSize(4000, 3000);
    ScreenFit::Attach(&w);
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(w.width(), work.width());
    EXPECT_LE(w.height(), work.height());
    EXPECT_LE(w.maximumWidth(), work.width());
    const int lowered = w.minimumWidth();
    EXPECT_LE(lowered, work.width());
    // Clamping again on the same screen must leave the lowered minimum alone and not bring back
    // the 4000 set at first.
    ScreenFit::Clamp(&w, QGuiApplication::primaryScreen());
    EXPECT_EQ(w.minimumWidth(), lowered);
}

} // namespace
} // namespace Tarnfetch

#include "ThemeTests.moc"
