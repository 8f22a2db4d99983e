#pragma once

// Fakes for driving ZoltaController without widgets, devices or real time.

#include "ControllerSeams.h"
#include "SerialDevice.h"
#include "ZoltaController.h"
#include "ZoltaExceptions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class FakePort : public SerialDevice {
public:
    bool deviceAvailable = true;
    bool open = false;
    int openings = 0;
    quint16 comNumber = 0;
    QByteArray sent;     // everything that reached the line, in order
    QByteArray incoming; // what the UPS has sent and the program has not read yet

    void setOpen(bool wanted) override
    {
        if (!wanted) {
            open = false;
            incoming.clear();
            return;
        }
        if (open)
            return;
        if (!deviceAvailable)
            throw EBadId();
        open = true;
        ++openings;
    }
    bool isOpen() const override { return open; }
    void setComNumber(quint16 number) override { comNumber = number; }
    void putString(const QByteArray& bytes) override
    {
        if (!open)
            throw ECommNotOpen();
        sent += bytes;
    }
    char getChar() override
    {
        if (incoming.isEmpty())
            throw EBufferIsEmpty();
        const char c = incoming.front();
        incoming.remove(0, 1);
        return c;
    }
};

class FakeTimer : public TickTimer {
public:
    bool enabled = false;
    int starts = 0; // armings that started a fresh interval

    void setEnabled(bool wanted) override
    {
        if (wanted && !enabled)
            ++starts;
        enabled = wanted;
    }
    bool isEnabled() const override { return enabled; }
};

class FakeView : public ControllerView {
public:
    QString caption;
    QString status;
    QStringList statuses; // every status text shown, in order
    bool saveEnabled = false;
    QStringList boxes;

    void setCaption(const QString& text) override { caption = text; }
    void setStatusText(const QString& text) override
    {
        status = text;
        statuses << text;
    }
    void setSaveEnabled(bool wanted) override { saveEnabled = wanted; }
    void showErrorBox(const QString& message) override { boxes << message; }
};

// The controller on fakes all round, as its window has just been created.
template <typename Port = FakePort> struct ControllerRig {
    Port port;
    FakeTimer timer;
    FakeView view;
    ZoltaController controller{port, timer, view};

    ControllerRig() { controller.FormCreate(); }
};
