/*
 * Gives a test a private set of home folders by changing the process environment, and offers small
 * helpers for waiting and hashing. The constructor saves the old values, creates the folders and
 * points the variables at them; the destructor puts the values back. The environment belongs to
 * the whole process, so nested homes must end in the reverse order of their creation.
 */
#include "support/TempHome.h"

#include "core/model/AppPaths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Tarnfetch::Testing {
namespace {

// Each variable the constructor sets must be listed here, or it would not be restored.
const char* const Vars[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};

} // namespace

// nullopt marks a variable that was not set, which is restored by unsetting it and not by making
// it empty.
struct TempHome::Saved {
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> values;
};

TempHome::TempHome() : m_saved(std::make_unique<Saved>())
{
    // Checked before the environment is touched, so a failure leaves it as it was.
    if (!m_dir.isValid()) throw std::runtime_error("cannot create a temporary folder");
    for (const char* v : Vars) {
        const char* old = std::getenv(v);
        // The value is copied at once, since getenv's pointer may not survive the qputenv calls
        // below.
        m_saved->values.emplace_back(v, old ? std::optional<QByteArray>(old) : std::nullopt);
    }
    QDir root(m_dir.path());
    for (const char* sub : {"home", "home/.local/share", "home/.cache", "home/.config", "run"}) root.mkpath(sub);
    // The XDG rules want the runtime folder open to its owner alone.
    QFile::setPermissions(RuntimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", Home().toUtf8());
    qputenv("XDG_DATA_HOME", DataHome().toUtf8());
    qputenv("XDG_CACHE_HOME", CacheHome().toUtf8());
    qputenv("XDG_CONFIG_HOME", ConfigHome().toUtf8());
    qputenv("XDG_RUNTIME_DIR", RuntimeDir().toUtf8());
    // The data folder is found once per process: each home gets its own.
    Core::AppPaths::ResetForTesting();
}

// The folder itself is deleted after this body, when m_dir is destroyed, so the variables no
// longer point at it by then.
TempHome::~TempHome()
{
    for (const auto& [name, value] : m_saved->values) {
        if (value) qputenv(name.constData(), *value);
        else qunsetenv(name.constData());
    }
    Core::AppPaths::ResetForTesting();
}

QString TempHome::Home() const { return m_dir.path() + "/home"; }
QString TempHome::DataHome() const { return Home() + "/.local/share"; }
QString TempHome::CacheHome() const { return Home() + "/.cache"; }
QString TempHome::ConfigHome() const { return Home() + "/.config"; }
QString TempHome::RuntimeDir() const { return m_dir.path() + "/run"; }

QString TempHome::MakeDir(const QString& name) const
{
    const QString path = m_dir.path() + "/" + name;
    QDir().mkpath(path);
    return path;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    // Only the UI thread runs the event loop; other threads just look again.
    const QCoreApplication* app = QCoreApplication::instance();
    const bool uiThread = app && QThread::currentThread() == app->thread();
    while (!pred()) {
        // One last look, in case pred became true during the final sleep.
        if (timer.elapsed() > timeout.count()) return pred();
        if (uiThread) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

QString Sha256Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Reads through the device instead of loading the whole file. An empty file still gives 64 digits,
// so an empty result means the open failed.
QString Sha256OfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

} // namespace Tarnfetch::Testing
