#pragma once

// The controller's timer on Qt: a QTimer armed and disarmed through its enabled state.

#include "ControllerSeams.h"

#include <QObject>
#include <QTimer>

// A repeating precise timer that is armed and disarmed through its enabled state. Arming an
// armed timer does not restart its interval (QTimer::start would).
class ArmingTimer : public QObject, public TickTimer {
    Q_OBJECT

public:
    explicit ArmingTimer(int intervalMs, QObject* parent = nullptr) : QObject(parent)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(intervalMs);
        connect(&timer_, &QTimer::timeout, this, &ArmingTimer::tick);
    }

    void setEnabled(bool enabled) override
    {
        if (!enabled)
            timer_.stop();
        else if (!timer_.isActive())
            timer_.start();
    }
    bool isEnabled() const override { return timer_.isActive(); }
    // Until the pending tick, in ms; -1 when disarmed.
    int remainingTimeMs() const { return timer_.remainingTime(); }

signals:
    void tick();

private:
    QTimer timer_;
};
