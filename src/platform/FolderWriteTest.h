#pragma once

// Whether this user can create files in a folder: one byte is written to a
// file that never keeps a name there, or only for a moment.

#include <QString>

namespace Tarnfetch::Platform {

class FolderWriteTest {
public:
    // An unnamed file (O_TMPFILE) where the file system has them, else
    // ".zev-write-test-" + 32 hex digits, created exclusively without
    // following links and removed again. 0, or the errno value of the step
    // that failed.
    static int Run(const QString& folder);
};

} // namespace Tarnfetch::Platform
