#pragma once

// Computes one file's SHA-256 on a worker thread, shows it, copies it and
// compares it with a pasted digest while the user types. Closing the window
// cancels the computation; nothing of it reaches a closed window.

#include "core/engine/storage/Sha256File.h"

#include <QCoro/QCoroTask>
#include <QDialog>

#include <memory>
#include <stop_token>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace Tarnfetch {

namespace Core {
class WorkerHandle;
}
class FlatButton;

class ChecksumDialog : public QDialog {
    Q_OBJECT
public:
    ChecksumDialog(QWidget* owner, QString path);
    ~ChecksumDialog() override;

    // Shows the dialog over owner and completes when it closes.
    static QCoro::Task<> ShowAsync(QWidget* owner, QString path);

    void UpdateComparison();

    // Controls tests read and drive.
    QLabel* StatusLine = nullptr;
    QPlainTextEdit* ResultBox = nullptr;
    QLineEdit* ExpectedBox = nullptr;
    FlatButton* CopyButton = nullptr;
    FlatButton* CloseButton = nullptr;
    // The running computation; empty before it starts.
    std::shared_ptr<Core::WorkerHandle> Worker() const { return m_worker; }
    // Tests hold the computation after each block with it.
    static std::function<void(qint64)>& AfterBlockForTesting();

signals:
    // The digest is shown, or the failure.
    void Computed();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;

private:
    QCoro::Task<> ComputeAsync();
    void Copy();

    QString m_path;
    bool m_started = false;
    std::stop_source m_stop;
    std::shared_ptr<Core::WorkerHandle> m_worker;
};

} // namespace Tarnfetch
