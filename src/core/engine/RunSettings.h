#pragma once

// The settings a run reads, copied on the UI thread when it is launched; a
// run never reads the live AppSettings the UI thread changes. Every field is
// Required: a field that From leaves out does not compile, instead of
// reaching a run as a silent default.

#include "core/model/AppSettings.h"

#include <QString>
#include <utility>

namespace Tarnfetch::Core {

// A value that must be given when its aggregate is built.
template <typename T>
class Required {
public:
    Required(T value) : m_value(std::move(value)) {}
    operator const T&() const { return m_value; }
    const T& operator*() const { return m_value; }
    const T* operator->() const { return &m_value; }

private:
    T m_value;
};

struct RunSettings {
    // Blank: none set.
    Required<QString> DownloadFolder;
    Required<bool> DirectWrite;
    // Blank: the private per-user temporary root.
    Required<QString> TemporaryFolder;
    Required<bool> SmartConnections;
    Required<qint32> Connections;
    Required<qint32> SpeedLimitKBps;
    Required<QString> MediaQuality;
    Required<QString> CookiesFromBrowser;

    // The one place a run's settings are filled.
    static RunSettings From(const AppSettings& live);
};

} // namespace Tarnfetch::Core
