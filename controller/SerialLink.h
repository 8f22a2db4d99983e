#pragma once

// The controller's two steps on the port: open it afresh, send one command line.

#include "SerialDevice.h"

#include <QByteArray>

// Closes the port, sets its number and opens it again. False when the opening failed in one of
// the expected ways (missing, busy, no memory, a classified system error); any other failure
// reaches the caller.
bool OpenPort(SerialDevice& port, qint8 portNumber);

// Sends one command line: the text and CR LF, queued whole or not at all.
void SendLine(SerialDevice& port, const QByteArray& text);
