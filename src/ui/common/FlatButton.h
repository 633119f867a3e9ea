#pragma once

// A painted button with an optional icon, label and trailing text, in one of
// the program's looks. Colours come from the theme at paint time, so a theme
// switch re-colours it without rebuilding.

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <optional>

namespace Tarnfetch {

class FlatButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look {
        Ghost,   // transparent until hovered
        Accent,  // the primary button: accent background, white text
        Plain,   // surface background with a border
        Nav,     // a ghost that shows its checked state as selected
    };

    explicit FlatButton(Look look, QWidget* parent = nullptr);

    FlatButton* SetIcon(const QString& path, int size);
    FlatButton* SetLabel(const QString& label);
    FlatButton* SetTrailing(const QString& text);
    FlatButton* SetPadding(const QMargins& padding);
    FlatButton* SetRadius(double radius);
    FlatButton* SetMinHeight(int height);
    FlatButton* SetLabelFont(double pixelSize, int weight);
    FlatButton* SetCentered(bool centered);
    FlatButton* SetSpacing(int spacing);
    // A fixed colour for icon and label in place of the theme's text colour.
    FlatButton* SetForeground(std::optional<QColor> color);
    // A fixed background in place of the look's.
    FlatButton* SetBackground(std::optional<QColor> color);

    QString Label() const { return m_label; }
    QString Trailing() const { return m_trailing; }
    QString IconPath() const { return m_icon; }
    Look GetLook() const { return m_look; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QFont LabelFont() const;

    Look m_look;
    QString m_icon, m_label, m_trailing;
    int m_iconSize = 17;
    int m_spacing = 7;
    QMargins m_padding{10, 7, 10, 7};
    double m_radius = 8;
    int m_minHeight = 0;
    double m_fontPx = 13;
    int m_weight = 400;
    bool m_centered = true;
    std::optional<QColor> m_foreground, m_background;
};

// A vector icon of a fixed size, filled with a palette key's colour or a fixed one.
class IconWidget : public QWidget {
    Q_OBJECT
public:
    IconWidget(const QString& path, int size, const char* paletteKey, QWidget* parent = nullptr);
    IconWidget(const QString& path, int size, const QColor& color, QWidget* parent = nullptr);
    void SetPath(const QString& path);
    void SetRotation(double degrees);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_path;
    const char* m_key = nullptr;
    QColor m_color;
    double m_rotation = 0;
};

} // namespace Tarnfetch
