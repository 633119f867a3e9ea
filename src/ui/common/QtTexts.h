#pragma once

// Qt's own texts (the file pickers, standard buttons, a text box's menu) in the
// program's language. Qt's translation of its own library is used when one is
// installed for the language; Qt ships none for Vietnamese, so the texts our
// windows show from Qt come from a small table of ours. Follows L live: each
// lookup asks L which language is on.

#include <QTranslator>

class QApplication;

namespace Tarnfetch {

class QtTexts : public QTranslator {
public:
    // Once, for the whole application.
    static void Install(QApplication& app);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

    // Our Vietnamese for one of Qt's texts, or empty when the table has none.
    static QString Vietnamese(const char* context, const char* sourceText);

private:
    QTranslator m_qt;
    bool m_loaded = false;
};

} // namespace Tarnfetch
