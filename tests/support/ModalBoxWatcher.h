#pragma once

// Watches for modal message boxes while a test drives the window, records what each showed and
// closes it the way the test asks (a key, or the OK button).

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <functional>

// What a label shows, as a reader sees it: its text, or what that text renders to where the
// label takes it for markup.
inline QString shownText(const QLabel& label)
{
    const Qt::TextFormat format = label.textFormat();
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label.text())))
        return label.text();
    QTextDocument rendered;
    rendered.setHtml(label.text());
    return rendered.toPlainText();
}

struct ShownBox {
    QString caption;
    QString text;
    QString details; // the secondary text beneath it, as a reader sees it
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    int nestedAlsoOpen = 0; // boxes that were already open when this one appeared
};

class ModalBoxWatcher : public QObject {
public:
    // How to close a box; by default the OK button is clicked.
    std::function<void(QMessageBox*)> close = [](QMessageBox* box) {
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
    };
    QList<ShownBox> shown;

    ModalBoxWatcher()
    {
        connect(&poll_, &QTimer::timeout, this, &ModalBoxWatcher::check);
        poll_.start(5);
    }

private:
    void check()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == current_)
            return;
        current_ = box;
        ShownBox seen;
        seen.caption = box->windowTitle();
        seen.text = box->text();
        if (const auto* secondary =
                box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            seen.details = shownText(*secondary);
        seen.icon = box->icon();
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text().remove(u'&');
        int open = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            open += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
        seen.nestedAlsoOpen = open - 1;
        shown << seen;
        close(box);
    }

    QTimer poll_;
    QPointer<QMessageBox> current_;
};
