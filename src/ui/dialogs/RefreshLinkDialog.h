#pragma once

// Asks for a new address (and optional referrer and cookie header) for an
// idle HTTP download. It only collects the values; the main window checks
// and applies them.

#include "core/engine/DownloadRunner.h"
#include "core/model/DownloadItem.h"
#include "core/model/Records.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <optional>

class QLineEdit;

namespace Tarnfetch {

class FlatButton;

class RefreshLinkDialog : public QDialog {
    Q_OBJECT
public:
    RefreshLinkDialog(QWidget* owner, const Core::DownloadItem& item);

    // Shows the dialog over owner; none when it was cancelled or closed.
    static QCoro::Task<std::optional<Core::LinkRequest>> ShowAsync(QWidget* owner, Core::DownloadItemPtr item);

    // The request the boxes make now.
    Core::LinkRequest Result() const;

    QLineEdit* UrlBox = nullptr;
    QLineEdit* ReferrerBox = nullptr;
    QLineEdit* CookieBox = nullptr;
    FlatButton* CheckButton = nullptr;
    FlatButton* CancelButton = nullptr;
    QString ItemName;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Core::Text m_userAgent;
};

} // namespace Tarnfetch
