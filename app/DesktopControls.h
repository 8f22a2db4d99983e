#pragma once

// The few controls the window needs that Qt does not draw the classic way: lowered bevel
// lines, a panel with a double bevel frame, push buttons with raised or engraved captions,
// and a status bar with fixed panels.

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>

// A two-pixel lowered line along the bottom or left edge of its rectangle.
class BevelLine : public QWidget {
    Q_OBJECT

public:
    enum class Edge { Bottom, Left };
    BevelLine(Edge edge, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Edge edge_;
};

// A panel framed by a one-pixel lowered bevel outside a one-pixel raised bevel.
class BevelPanel : public QWidget {
    Q_OBJECT

public:
    explicit BevelPanel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A push button whose caption is raised when enabled and engraved when disabled. The arrow
// keys move the focus like Tab does, and Enter presses it like Space.
class CaptionButton : public QPushButton {
    Q_OBJECT

public:
    CaptionButton(const QString& caption, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// A status bar with a fixed 50-pixel "Status" panel and a stretching text panel. A QStatusBar,
// so a screen reader knows it as the status bar and reads each new text as a change; the panels
// are placed by hand, since QStatusBar's own layout pads its items.
class TwoPanelStatusBar : public QStatusBar {
    Q_OBJECT

public:
    static constexpr int FirstPanelWidth = 50;
    explicit TwoPanelStatusBar(QWidget* parent);

    void setText(const QString& text) { textPanel_->setText(text); }
    QString text() const { return textPanel_->text(); }
    QLabel* statusPanel() const { return statusPanel_; }
    QLabel* textPanel() const { return textPanel_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QLabel* statusPanel_;
    QLabel* textPanel_;
};
