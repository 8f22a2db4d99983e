#pragma once

// The program's modal boxes: the error box, and the box for a failure that escaped a handler.

#include <QString>

#include <exception>

// The two kinds of modal box the program shows. Both run a nested event loop, so a pending
// tick or data from the port is still handled while one is open.
namespace ModalBoxes {

// Caption "Error", the error icon, the message and one OK button that Enter and Escape press;
// details, when given, beneath the message as the box's secondary text.
void showErrorBox(const QString& message, const QString& details = {});

// Reports an exception that escaped a handler, captioned with the application's title.
// A silent abort is dropped without a box.
void showException(std::exception_ptr failure);

} // namespace ModalBoxes
