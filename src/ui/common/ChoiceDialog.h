#pragma once

// The one modal message and question box: a title, a message, an optional
// check box and the caller's buttons; reports the pressed button's index, or
// -1 for Escape and the window's close button. Texts arrive translated.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QStringList>
#include <functional>
#include <utility>

class QCheckBox;

namespace Tarnfetch {

class ChoiceDialog : public QDialog {
    Q_OBJECT
public:
    ChoiceDialog(QWidget* owner, const QString& title, const QString& message, const QString& checkText,
                 const QStringList& buttons);

    static QCoro::Task<int> ShowAsync(QWidget* owner, QString title, QString message, QStringList buttons);
    static QCoro::Task<std::pair<int, bool>> ShowWithCheckBoxAsync(QWidget* owner, QString title, QString message,
                                                                   QString checkText, QStringList buttons);

    // Tests answer every dialog here in place of a user: (index, ticked).
    using Answer = std::function<std::pair<int, bool>(ChoiceDialog&)>;
    static Answer& Answerer();

    QString Title() const { return m_title; }
    QString Message() const { return m_message; }
    QStringList Buttons() const { return m_buttons; }
    bool HasCheckBox() const { return m_check != nullptr; }
    int Result() const { return m_result; }
    bool Ticked() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<std::pair<int, bool>> RunAsync(ChoiceDialog* dialog);

    QString m_title, m_message;
    QStringList m_buttons;
    QCheckBox* m_check = nullptr;
    QWidget* m_first = nullptr;
    int m_result = -1;
};

} // namespace Tarnfetch
