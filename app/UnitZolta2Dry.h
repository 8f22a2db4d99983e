#pragma once

// The window TFormZolta2Dry: its controls, its timer and its port, bound to the controller.

#include "ArmingTimer.h"
#include "ComPort.h"
#include "DesktopControls.h"
#include "FontWarmUp.h"
#include "ZoltaController.h"

#include <QLabel>
#include <QWidget>

#include <functional>

// The one window of the program: a fixed layout in logical pixels, the port and the timer.
// It binds events to the controller's handlers and shows what the controller tells it.
class TFormZolta2Dry : public QWidget, private ControllerView {
    Q_OBJECT

public:
    static constexpr QSize ClientSize{526, 363};

    explicit TFormZolta2Dry(QWidget* parent = nullptr);
    ~TFormZolta2Dry() override;
    TFormZolta2Dry(const TFormZolta2Dry&) = delete;
    TFormZolta2Dry& operator=(const TFormZolta2Dry&) = delete;

    // Where the frame's top-left corner goes so the framed window is centred on the screen.
    static QPoint centredFramePosition(const QRect& available, const QSize& client,
                                       const QMargins& frame);

    // Read-only access for tests and tools that look at the window from inside the process.
    const ZoltaController& controller() const { return controller_; }
    QPushButton* connectButton() const { return LMDButton1; }
    QPushButton* saveButton() const { return LMDButton2; }
    QString statusText() const { return StatusBar1->text(); }
    const ComPort& port() const { return ComPort1; }

protected:
    // For tests that need a handler to fail: the controller drives failingPort instead of
    // ComPort1 when one is given, and duringCreate runs inside FormCreate after InitState.
    TFormZolta2Dry(SerialDevice* failingPort, std::function<void()> duringCreate,
                   QWidget* parent = nullptr);

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs one event handler; an exception that escapes it goes to the exception display.
    template <typename Handler> void guarded(Handler&& handler);

    void FormCreate();
    void ComPort1TriggerAvail(quint16 Count);
    void ComPort1BytesSettled(BytesFate fate);
    void ComPort1DeviceLost();
    void FormClose();
    void Timer1Timer();
    void LMDButton1Click();
    void LMDButton2Click();

    void centreOnScreen();
    // The device the next Connect opens, in Connect's tooltip and accessible description;
    // worked out when asked, as an adapter may have been plugged in since.
    QString describeConnectPort();

    void setCaption(const QString& caption) override;
    void setStatusText(const QString& text) override;
    void setSaveEnabled(bool enabled) override;
    void showErrorBox(const QString& message) override;

    FontWarmUp fontWarmUp_; // first, so it overlaps with building everything below

    BevelPanel* Panel1 = nullptr;
    QLabel* LMDSimpleLabel1 = nullptr;
    CaptionButton* LMDButton1 = nullptr;
    CaptionButton* LMDButton2 = nullptr;
    BevelLine* Bevel1 = nullptr;
    // Members are destroyed in reverse order: the timer goes before the port, and the port
    // closes itself on the way out.
    ComPort ComPort1{this};
    TwoPanelStatusBar* StatusBar1 = nullptr;
    ArmingTimer Timer1{ZoltaController::TickIntervalMs, this};
    QLabel* LblDry2RS = nullptr;
    QLabel* LblRS2Dry = nullptr;
    BevelLine* Bevel2 = nullptr;

    std::function<void()> duringCreate_;
    ZoltaController controller_;
    bool closing_ = false;
};
