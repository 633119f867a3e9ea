/*
 * Turns a caught failure into one line for the user. ErrorText tries the most specific cases
 * first: a request that got no status, then system error codes for a full disk or missing
 * permission, then one known message text. What matches none of them keeps its own message. The
 * exception_ptr overloads unwrap the failure and pass it on, giving an empty string when there is
 * no std::exception inside.
 */
#include "core/engine/ErrorText.h"

#include "core/engine/storage/SystemError.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"
#include "core/model/L.h"

#include <QDir>

#include <cerrno>

namespace Tarnfetch::Core {
namespace {

QString MessageOf(const std::exception& e)
{
    if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->Message();
    return QString::fromUtf8(e.what());
}

bool InDataFolder(const QString& path)
{
    if (path.isEmpty()) return false;
    const QString data = QDir::cleanPath(AppPaths::DataDir());
    const QString p = QDir::cleanPath(path);
    // The slash keeps siblings out: with data folder /a/data, /a/data/x matches but /a/data2 does
    // not.
    return p == data || p.startsWith(data + u'/');
}

} // namespace

QString ErrorText(const std::exception& error)
{
    // A request error that carries a status means the server did answer, so it falls through to
    // its own message below.
    if (const auto* http = dynamic_cast<const HttpRequestError*>(&error); http && !http->Status()) {
        QString inner = MessageOf(http->Inner());
        if (inner.isEmpty()) inner = http->Message();
        return L::F("Cannot reach the server: {0}", inner);
    }
    if (const auto* io = dynamic_cast<const IoError*>(&error)) {
        switch (io->Code()) {
        case ENOSPC:
        case EDQUOT:
            return L::T("The disk is full.");
        case EACCES:
        case EPERM:
        case EROFS:
            // The data folder (tools, cookies, the list) is not the download folder.
            if (const auto* at = dynamic_cast<const PathIoError*>(io); at && InDataFolder(at->Path()))
                return L::F("No permission to write to the data folder {0}.", AppPaths::DataDir());
            return L::T("No permission to write to the download folder.");
        default:
            // Other codes have no rewording and go on to the failure's own message.
            break;
        }
    }
    const QString message = MessageOf(error);
    if (message.contains(QLatin1StringView("Cannot parse data"), Qt::CaseInsensitive))
        return L::T("Please open the Facebook video in your browser to view first, then download.");
    return message;
}

QString ErrorText(const std::exception_ptr& error)
{
    const auto* e = HeldError<std::exception>(error);
    return e ? ErrorText(*e) : QString();
}

QString MessageOf(const std::exception_ptr& error)
{
    const auto* e = HeldError<std::exception>(error);
    return e ? MessageOf(*e) : QString();
}

} // namespace Tarnfetch::Core
