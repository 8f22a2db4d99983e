// The classic controls, painted by hand in the palette's light and dark shades, so they look
// the same under every style.

#include "DesktopControls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace {

// Paints the window's bevels, captions and focus rectangle by hand from the widget's own palette,
// with Dark as the shadow and Light as the highlight. Each paintEvent works out its coordinates
// from the current size, so nothing about the geometry is stored. CaptionButton leaves only the
// button face to the style and draws the rest over it. The status bar paints nothing itself and
// instead places two child labels whenever it is resized.
QColor shadowColour(const QWidget* widget)
{
    return widget->palette().color(QPalette::Dark);
}

QColor highlightColour(const QWidget* widget)
{
    return widget->palette().color(QPalette::Light);
}

} // namespace

BevelLine::BevelLine(Edge edge, QWidget* parent) : QWidget(parent), edge_(edge)
{
    // The widget's rectangle can be much larger than its two-pixel line, so mouse events must pass
    // through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BevelLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int w = width();
    const int h = height();
    if (edge_ == Edge::Bottom) {
        painter.setPen(shadowColour(this));
        // The line hugs the lower edge: at a height of 17 the shadow is row 15 and the highlight
        // row 16.
        painter.drawLine(0, h - 2, w - 1, h - 2);
        painter.setPen(highlightColour(this));
        painter.drawLine(0, h - 1, w - 1, h - 1);
    } else {
        painter.setPen(shadowColour(this));
        painter.drawLine(0, 0, 0, h - 1);
        painter.setPen(highlightColour(this));
        painter.drawLine(1, 0, 1, h - 1);
    }
}

BevelPanel::BevelPanel(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true); // the window colour is the desktop's face colour
}

void BevelPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect outer = rect().adjusted(0, 0, -1, -1);
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    auto drawBevel = [&](const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        // Drawn second, so this colour takes the top-right and bottom-left corner pixels that both
        // pairs of lines share.
        painter.setPen(bottomRight);
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    };
    drawBevel(outer, shadowColour(this), highlightColour(this));
    drawBevel(inner, highlightColour(this), shadowColour(this));
}

CaptionButton::CaptionButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
}

void CaptionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionButton face;
    initStyleOption(&face);
    face.text.clear();
    face.icon = QIcon();
    face.state &= ~QStyle::State_HasFocus; // the focus rectangle is drawn below, dotted
    style()->drawControl(QStyle::CE_PushButtonBevel, &face, &painter, this);

    QRect captionRect = rect();
    // Moving the rectangle itself shifts both text passes, so a pressed caption keeps its relief.
    if (isDown())
        captionRect.translate(1, 1);
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    painter.setFont(font());
    if (isEnabled()) {
        // The highlight goes first in both branches, since the text must cover it where they
        // overlap. Here the text sits one pixel down and right of it; in the disabled branch the
        // offsets are swapped.
        painter.setPen(highlightColour(this));
        painter.drawText(captionRect, flags, text());
        // The Active group is named so that the caption keeps its colour while the window is
        // inactive.
        painter.setPen(palette().color(QPalette::Active, QPalette::WindowText));
        painter.drawText(captionRect.translated(1, 1), flags, text());
    } else {
        painter.setPen(highlightColour(this));
        painter.drawText(captionRect.translated(1, 1), flags, text());
        painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
        painter.drawText(captionRect, flags, text());
    }

    if (hasFocus()) {
        QPen dotted(palette().color(QPalette::WindowText), 1, Qt::DotLine);
        painter.setPen(dotted);
        painter.setBrush(Qt::NoBrush);
        // drawRect with a one-pixel pen reaches one pixel past the rectangle's width and height,
        // so -5 matches the 4 on the other sides.
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
    }
}

void CaptionButton::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
        // Returning without the base class keeps QAbstractButton's own arrow-key handling out.
        focusNextChild();
        return;
    case Qt::Key_Left:
    case Qt::Key_Up:
        focusPreviousChild();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A held key clicks once; its repeats are swallowed.
        if (!event->isAutoRepeat())
            click();
        return;
    default:
        QPushButton::keyPressEvent(event);
    }
}

TwoPanelStatusBar::TwoPanelStatusBar(QWidget* parent)
    : QStatusBar(parent), statusPanel_(new QLabel(QStringLiteral("Status"), this)),
      textPanel_(new QLabel(this))
{
    setSizeGripEnabled(false);
    // Set explicitly, or the bar and its labels would inherit the parent window's font.
    setFont(QApplication::font("QStatusBar")); // the system's status-bar font
    for (QLabel* panel : {statusPanel_, textPanel_}) {
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setLineWidth(1);
        panel->setTextFormat(Qt::PlainText);
        panel->setContentsMargins(1, 0, 1, 0);
    }
    statusPanel_->setAlignment(Qt::AlignCenter);
    textPanel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TwoPanelStatusBar::resizeEvent(QResizeEvent*)
{
    // The labels were never added to the bar's layout, so only this places them. At 526 by 19 the
    // first is 50 by 17 at x 0 and the second 474 by 17 at x 52, both 2 pixels down.
    constexpr int gap = 2;
    statusPanel_->setGeometry(0, gap, FirstPanelWidth, height() - gap);
    textPanel_->setGeometry(FirstPanelWidth + gap, gap, width() - FirstPanelWidth - gap,
                            height() - gap);
}
