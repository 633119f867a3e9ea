/*
 * Pins the wording ErrorText gives for a failure, passing exceptions directly and, at the end, a
 * bare exception_ptr. The input's type, HTTP status, errno, path or message text decides the
 * expected sentence.
 */
#include "core/engine/ErrorText.h"
#include "core/engine/storage/SystemError.h"
#include "core/model/AppPaths.h"
#include "core/model/Errors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace Tarnfetch::Core;

TEST(ErrorText, MapsEachKindOfFailure)
{
    // The nested error's message is expected in place of "outer", since it holds the actual cause.
    const auto inner = std::make_exception_ptr(HttpRequestError(QStringLiteral("Could not connect to h:80")));
    EXPECT_EQ(ErrorText(HttpRequestError(QStringLiteral("outer"), std::nullopt, inner)),
              QStringLiteral("Cannot reach the server: Could not connect to h:80"));
    EXPECT_EQ(ErrorText(HttpRequestError(QStringLiteral("no inner"))), QStringLiteral("Cannot reach the server: no inner"));
    // A status means the server did answer, so the "Cannot reach the server" prefix must not
    // appear.
    EXPECT_EQ(ErrorText(HttpRequestError(QStringLiteral("The server returned HTTP 404 Not Found"), 404)),
              QStringLiteral("The server returned HTTP 404 Not Found"));

    // EIO stands for codes without a sentence of their own: the exception's own message comes
    // through unchanged.
    const struct { int code; const char* text; } io[] = {
        {ENOSPC, "The disk is full."},
        {EDQUOT, "The disk is full."},
        {EACCES, "No permission to write to the download folder."},
        {EPERM, "No permission to write to the download folder."},
        {EROFS, "No permission to write to the download folder."},
        {EIO, "raw"},
    };
    for (const auto& c : io) EXPECT_EQ(ErrorText(IoError(QStringLiteral("raw"), c.code)), QString::fromUtf8(c.text)) << c.code;

    // A refusal names the folder that refused: the data folder (tools, cookies) is not the download folder.
    const QString data = AppPaths::DataDir();
    // The "-elsewhere" row begins with the data folder's characters but is its sibling, so a plain
    // prefix comparison without the separator would fail here.
    const struct { QString path; QString text; } where[] = {
        {data + QStringLiteral("/tools/yt-dlp.download"), QStringLiteral("No permission to write to the data folder %1.").arg(data)},
        {data, QStringLiteral("No permission to write to the data folder %1.").arg(data)},
        {data + QStringLiteral("-elsewhere/x.bin"), QStringLiteral("No permission to write to the download folder.")},
        {QStringLiteral("/home/u/Downloads/x.bin"), QStringLiteral("No permission to write to the download folder.")},
    };
    for (const auto& w : where)
        EXPECT_EQ(ErrorText(SystemError(EACCES, w.path)), w.text) << w.path.toStdString();

    // The phrase sits mid-message in mixed case, so an exact-case or start-only match would fail.
    EXPECT_EQ(ErrorText(std::runtime_error("x: cannot PARSE data here")),
              QStringLiteral("Please open the Facebook video in your browser to view first, then download."));
    // Rethrowing a null exception_ptr is undefined, so null must yield empty text instead.
    EXPECT_EQ(ErrorText(std::exception_ptr{}), QString());
}
