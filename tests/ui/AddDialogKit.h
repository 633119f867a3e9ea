#pragma once

// What the add dialog's tests share: the window fixture over the real HTTP
// engine, a file server, and a dialog opened and driven in place of a user.

#include "UiTestKit.h"

#include "core/engine/BlockOn.h"
#include "support/FaultHttpServer.h"
#include "ui/common/Icons.h"
#include "ui/common/UiErrors.h"
#include "ui/dialogs/AddDownloadDialog.h"
#include "ui/dialogs/LinkList.h"
#include "ui/dialogs/PlaylistList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

namespace Tarnfetch::Testing {

// A .torrent of files (path, size) made in memory.
inline QByteArray TorrentBytes(const QList<std::pair<QString, qint64>>& files)
{
    lt::file_storage fs;
    for (const auto& [path, size] : files) fs.add_file(path.toStdString(), size);
    lt::create_torrent t(fs, 16 * 1024);
    for (lt::piece_index_t i(0); i < fs.end_piece(); ++i) t.set_hash(i, lt::sha1_hash("0123456789abcdefghij"));
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), t.generate());
    return QByteArray(out.data(), qsizetype(out.size()));
}

class AddDialogTest : public WindowTest {
protected:
    AddDialogTest()
    {
        AddDownloadDialog::Timeouts() = {};
        Settings.DownloadFolder = Downloads;
    }
    ~AddDialogTest() override
    {
        if (Dialog) Dialog->reject();
        QCoreApplication::processEvents();
        AddDownloadDialog::Opened() = nullptr;
        AddDownloadDialog::Timeouts() = {};
    }

    // The manager with the real HTTP engine; no window.
    void MakeReal()
    {
        if (!Manager) Make(true);
    }

    static LinkRequest Request(const QString& url)
    {
        LinkRequest r;
        r.Url = url;
        return r;
    }

    // Opens the dialog as the main window does and returns it once shown;
    // its result lands in Outcome when it closes.
    AddDownloadDialog& Show(const QList<LinkRequest>& requests = {}, bool batch = false, QWidget* owner = nullptr)
    {
        MakeReal();
        Closed = false;
        Outcome.reset();
        AddDownloadDialog* opened = nullptr;
        AddDownloadDialog::Opened() = [&](AddDownloadDialog& d) { opened = &d; };
        UiErrors::Spawn([](AddDialogTest* self, QList<LinkRequest> r, bool b, QWidget* o) -> QCoro::Task<> {
            auto result = co_await AddDownloadDialog::ShowAsync(o, r, *self->Manager, b);
            self->Outcome = result;
            self->Closed = true;
        }(this, requests, batch, owner));
        EXPECT_TRUE(WaitUntil([&] { return opened != nullptr; }));
        AddDownloadDialog::Opened() = nullptr;
        Dialog = opened;
        // The tests start probes themselves.
        opened->ProbeTimer.stop();
        return *opened;
    }

    // Types text into the link box and probes as the timer would.
    void Enter(AddDownloadDialog& d, const QString& text)
    {
        d.LinkBox->setPlainText(text);
        d.ProbeTimer.stop();
        BlockOn(d.ProbeAsync());
    }

    static QString Info(AddDownloadDialog& d)
    {
        return (d.InfoTitle->isHidden() ? QString() : d.InfoTitle->text()) + u'|' +
               (d.InfoDetail->isHidden() ? QString() : d.InfoDetail->text());
    }

    void Submit(AddDownloadDialog& d, bool start = true) { BlockOn(d.Submit(start)); }

    FaultHttpServer Server;
    QPointer<AddDownloadDialog> Dialog;
    std::optional<AddResult> Outcome;
    bool Closed = false;
};

} // namespace Tarnfetch::Testing
