#pragma once

// The controller on the real serial port, with port 1 mapped to a pseudo-terminal the test
// plays the UPS on, and a timer the test ticks by hand.

#include "ComPort.h"
#include "ZoltaController.h"
#include "support/ControllerFakes.h"
#include "support/Pty.h"

struct RealPortRig {
    Pty peer;
    ComPort port;
    FakeTimer timer;
    FakeView view;
    ZoltaController controller{port, timer, view};

    RealPortRig()
    {
        qputenv("ZOLTA_COM1", peer.slavePath().toLocal8Bit());
        controller.FormCreate();
    }
    ~RealPortRig() { qunsetenv("ZOLTA_COM1"); }
    RealPortRig(const RealPortRig&) = delete;
    RealPortRig& operator=(const RealPortRig&) = delete;
};
