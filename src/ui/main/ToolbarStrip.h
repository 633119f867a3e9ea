#pragma once

// The main window's toolbar: buttons, dividers and other controls on one line.
// When the line is too narrow for every label, buttons show their icon alone,
// least used first (their label moves to the tooltip); only when even that is
// too wide does the line wrap. No action is ever hidden.

#include <QList>
#include <QString>
#include <QWidget>

namespace Tarnfetch {

class FlatButton;
class FlowLayout;

class ToolbarStrip : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarStrip(QWidget* parent = nullptr);

    // giveWay: buttons with a higher number lose their label first; 0 keeps it
    // as long as any other button can give way.
    void AddButton(FlatButton* button, int giveWay);
    // A divider (marked as a flow separator) or any other control.
    void AddWidget(QWidget* widget);

    // Whether the button currently shows its label.
    bool ShowsLabel(const FlatButton* button) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Entry {
        FlatButton* Button;
        QString Label;
        QString Tip;
        int GiveWay;
        int FullWidth;
        int IconWidth;
        bool Collapsed = false;
    };

    void Fit(int width);

    FlowLayout* m_layout;
    QList<Entry> m_entries;
};

} // namespace Tarnfetch
