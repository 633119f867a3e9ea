#pragma once

#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace Tarnfetch::Testing {

// Points HOME and the XDG folders at a fresh temporary folder for its life,
// so that no test touches the real user's files. Restores the previous
// values when it goes away.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString Root() const { return m_dir.path(); }
    QString Home() const;
    QString DataHome() const;
    QString CacheHome() const;
    QString ConfigHome() const;
    QString RuntimeDir() const;
    // A new empty folder under the root.
    QString MakeDir(const QString& name) const;

private:
    QTemporaryDir m_dir;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// A test fixture with its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome Env;
};

// How long a test waits for an event that must come. Tests wait for events,
// never for a time; this bound only ends a broken test, so it lies far beyond
// what the slowest loaded machine needs.
inline constexpr std::chrono::seconds EventBound{60};

// Runs the Qt event loop until pred is true or the bound is up; returns pred().
// From a thread other than the UI thread it only polls pred.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = EventBound);

// SHA-256 of a file as lower-case hexadecimal; empty when it cannot be read.
QString Sha256OfFile(const QString& path);
QString Sha256Of(const QByteArray& data);

} // namespace Tarnfetch::Testing
