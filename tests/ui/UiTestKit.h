#pragma once

// What the window tests share: a manager over a list written to disk, a
// desktop that records what it was asked, and a dialog answerer.

#include "core/engine/ManagerTestKit.h"
#include "core/model/JsonContext.h"
#include "core/model/L.h"
#include "ui/common/AppTheme.h"
#include "ui/common/ChoiceDialog.h"
#include "ui/common/DesktopService.h"
#include "ui/main/MainWindow.h"
#include "ui/common/FlatButton.h"

#include <QLineEdit>
#include <QTest>

#include <QApplication>
#include <deque>

namespace Tarnfetch::Testing {

class FakeDesktop : public DesktopService {
public:
    void Open(const QString& path) override { Opened << path; }
    void ShowInFolder(const QString& path, const QString& folder) override { Shown << (path + u'|' + folder); }
    void SetClipboardText(const QString& text) override { Clipboard = text; }
    QCoro::Task<QString> PickFolderAsync(QWidget*, QString, QString) override { co_return Folder; }
    QStringList Opened, Shown;
    QString Clipboard, Folder;
};

// Answers each dialog from a queue, in order, and keeps what was asked.
class Answers {
public:
    Answers()
    {
        ChoiceDialog::Answerer() = [this](ChoiceDialog& d) {
            Asked.append({d.Title(), d.Message(), d.Buttons(), d.HasCheckBox()});
            if (Queue.empty()) return std::pair{-1, false};
            auto a = Queue.front();
            Queue.pop_front();
            return a;
        };
    }
    ~Answers() { ChoiceDialog::Answerer() = nullptr; }
    struct Asked_ {
        QString Title, Message;
        QStringList Buttons;
        bool CheckBox;
    };
    void Then(int index, bool ticked = false) { Queue.push_back({index, ticked}); }
    std::deque<std::pair<int, bool>> Queue;
    QList<Asked_> Asked;
};

inline DownloadRecord Record(const QString& name, DownloadStatus status, qint64 addedMs,
                             DownloadKind kind = DownloadKind::Http)
{
    DownloadRecord r;
    r.Id = QStringLiteral("id-") + name;
    r.Url = QStringLiteral("http://127.0.0.1:9/") + name;
    r.FileName = name;
    r.Kind = kind;
    r.Status = status;
    r.TotalSize = 1000;
    r.Downloaded = status == DownloadStatus::Completed ? 1000 : 250;
    r.AddedUtc = DateTime::FromUnixMilliseconds(addedMs);
    return r;
}

// The visible dialog of type D that owner holds, once one shows; null when none does.
template <typename D>
D* WaitForDialog(QWidget* owner)
{
    D* found = nullptr;
    WaitUntil([&] {
        for (D* d : owner->findChildren<D*>())
            if (d->isVisible()) found = d;
        return found != nullptr;
    });
    return found;
}

// The window's inside, for tests.
inline MainWindowTestAccess Inside(MainWindow& window) { return MainWindowTestAccess(window); }

class WindowTest : public ManagerTest {
protected:
    WindowTest()
    {
        L::SetVietnamese(false);
        AppTheme::Apply(QStringLiteral("light"));
    }
    ~WindowTest() override
    {
        Window.reset();
        L::SetVietnamese(false);
        AppTheme::Apply(QStringLiteral("light"));
    }

    // The manager loads records from disk, then the window is built and opened.
    MainWindow& Open(const QList<DownloadRecord>& records, bool show = true)
    {
        Settings.DownloadFolder = Downloads;
        if (!records.isEmpty()) WriteList(JsonContext::Serialize(records));
        Make();
        Manager->Load();
        Window = std::make_unique<MainWindow>(*Manager, Desktop, WebUi.get());
        // The video tools are never fetched from outside.
        Inside(*Window).MaintainTools() = nullptr;
        if (show) {
            Window->show();
            QCoreApplication::processEvents();
        }
        Window->RefreshAll();
        return *Window;
    }

    DownloadItemPtr ItemNamed(const QString& name) const
    {
        for (const auto& item : Manager->Items())
            if (item->Record.FileName == name) return item;
        return nullptr;
    }

    std::shared_ptr<FakeDesktop> Desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<MainWindow> Window;
};

} // namespace Tarnfetch::Testing
