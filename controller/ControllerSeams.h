#pragma once

// The controller's seams to the window: the timer it arms and the view it shows through. The
// window and the tests implement them.

#include <QString>

// The timer the controller arms: enabling an enabled timer keeps its pending tick's time.
class TickTimer {
public:
    virtual ~TickTimer() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

// What the controller shows. The window implements it; tests record it.
class ControllerView {
public:
    virtual ~ControllerView() = default;
    virtual void setCaption(const QString& caption) = 0;
    virtual void setStatusText(const QString& text) = 0;
    virtual void setSaveEnabled(bool enabled) = 0;
    // Modal: returns once the user has closed the box.
    virtual void showErrorBox(const QString& message) = 0;
};
