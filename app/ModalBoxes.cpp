// The modal boxes, in plain text throughout, so a name from outside reads as it is.

#include "ModalBoxes.h"

#include "ZoltaExceptions.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

namespace ModalBoxes {

namespace {

void showModal(QMessageBox::Icon icon, const QString& caption, const QString& text,
               const QString& details = {})
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) {
        // A plain-text label of its own, which a screen reader reads after the message; wide
        // enough that a device's path is not broken over lines. Qt 6.4 gives the box's text
        // format to its main label alone: this one is made plain here, so a name from outside
        // reads as it is.
        box.setInformativeText(details);
        if (auto* secondary =
                box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            secondary->setTextFormat(Qt::PlainText);
            secondary->setMinimumWidth(secondary->fontMetrics().averageCharWidth() * 60);
        }
    }
    box.setEscapeButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace

void showErrorBox(const QString& message, const QString& details)
{
    showModal(QMessageBox::Critical, QStringLiteral("Error"), message, details);
}

void showException(std::exception_ptr failure)
{
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown failure");
    }
    showModal(QMessageBox::Critical, QApplication::applicationName(), ::exceptionText(message));
}

} // namespace ModalBoxes
