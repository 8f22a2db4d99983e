// The window: its fixed layout and texts, its events handed to the controller, and what the
// controller shows. A failure that escapes a handler is shown in a box and the window goes on.

#include "UnitZolta2Dry.h"

#include "ModalBoxes.h"
#include "PortPlatform.h"

#include <QCloseEvent>
#include <QHelpEvent>
#include <QScreen>
#include <QToolTip>
#include <QWindow>

#include <utility>

namespace {

// Fonts are given by character height in pixels. Where the classic Windows faces are missing,
// metric-compatible or same-height faces stand in.
QFont pixelFont(const QStringList& families, int pixelHeight, bool bold = false)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

const QStringList windowFamilies = {"MS Sans Serif", "Liberation Sans Narrow", "Arial Narrow",
                                    "DejaVu Sans Condensed"};
const QStringList arialFamilies = {"Arial", "Liberation Sans", "DejaVu Sans"};

QLabel* instructionLabel(const QStringList& lines, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(lines.join(QStringLiteral("\r\n")));
    return label;
}

const QStringList& rs232ToDryContactLines()
{
    static const QStringList lines = {
        QStringLiteral("Set Vantrel Zolta UPS from RS-232 to Dry-Contact"),
        QStringLiteral("1. Connect UPS with \"RT574\" cable between"),
        QStringLiteral("    computer comport 1  and UPS Port"),
        QStringLiteral("2. Turn on Vantrel Zolta UPS"),
        QStringLiteral("3. Click \"Connect to UPS\" button"),
        QStringLiteral("4. If your communication complete is RS-232,"),
        QStringLiteral("   \"Save to Dry-Contact\" Button will appear "),
        QStringLiteral("5. Click \"Save to Dry-Contact\" button"),
        QStringLiteral("6. Turn off Vantrel Zolta UPS and "),
        QStringLiteral("7. Remove UPS Power cord "),
        QStringLiteral("     about 5 Sec. (Must Do.)"),
        QStringLiteral("8. Connect everything Back and Turn on"),
        QStringLiteral("9. Congratuation....."),
        QStringLiteral("    When you start Vantrel Zolta UPS again"),
        QStringLiteral("    you can used UPS Dry-Contact. "),
    };
    return lines;
}

const QStringList& dryContactToRs232Lines()
{
    static const QStringList lines = {
        QStringLiteral("Set Vantrel Zolta UPS from Dry Contact to RS-232"),
        QStringLiteral("1. Prepare 1 Piece of Resistor 100 ohm,1/2 watt."),
        QStringLiteral("2. Shutdown Vantrel Zolta UPS"),
        QStringLiteral("3. Remove Vantrel Zolta UPS Power cord."),
        QStringLiteral("4. Remove \"RT-574\" cable"),
        QStringLiteral("5. Connect Pin 3 to Pin 6 on Vantrel Zolta UPS "),
        QStringLiteral("    communication Port( DB9 ) by resistor 100 ohm."),
        QStringLiteral("6. Turn on Vantrel Zolta UPS "),
        QStringLiteral("    (without any power source) until "),
        QStringLiteral("     Vantrel Zolta UPS beep in long times"),
        QStringLiteral("7. Turn off Vantrel Zolta UPS "),
        QStringLiteral("8. Remove resistor"),
        QStringLiteral("9. Connect everything back and Turn on"),
        QStringLiteral("10. Congratuation....."),
        QStringLiteral("    When you start  UPS Zolta again"),
        QStringLiteral("    you can used UPS RS-232 Port. "),
    };
    return lines;
}

} // namespace

TFormZolta2Dry::TFormZolta2Dry(QWidget* parent) : TFormZolta2Dry(nullptr, {}, parent) {}

TFormZolta2Dry::TFormZolta2Dry(SerialDevice* failingPort, std::function<void()> duringCreate,
                               QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      duringCreate_(std::move(duringCreate)),
      controller_(failingPort ? *failingPort : static_cast<SerialDevice&>(ComPort1), Timer1, *this)
{
    setObjectName(QStringLiteral("FormZolta2Dry"));
    setFixedSize(ClientSize);
    setFont(pixelFont(windowFamilies, 11));
    setAutoFillBackground(true);

    // Created in the order of the window definition, so the tab order follows it too.
    Panel1 = new BevelPanel(this);
    Panel1->setGeometry(0, 0, 525, 341);

    LMDSimpleLabel1 =
        new QLabel(QStringLiteral("Set Vantrel Zolta UPS Communication Port"), Panel1);
    LMDSimpleLabel1->setFont(pixelFont(arialFamilies, 19, true));
    QPalette headingPalette = LMDSimpleLabel1->palette();
    headingPalette.setColor(QPalette::WindowText, Qt::blue);
    LMDSimpleLabel1->setPalette(headingPalette);
    LMDSimpleLabel1->setGeometry(8, 4, 398, 24);

    Bevel1 = new BevelLine(BevelLine::Edge::Bottom, Panel1);
    Bevel1->setGeometry(1, 264, 524, 17);
    auto* divider = new BevelLine(BevelLine::Edge::Left, Panel1);
    divider->setGeometry(256, 36, 25, 245);

    LblDry2RS = instructionLabel(dryContactToRs232Lines(), Panel1);
    LblDry2RS->setGeometry(268, 40, 239, 224);
    LblRS2Dry = instructionLabel(rs232ToDryContactLines(), Panel1);
    LblRS2Dry->setGeometry(8, 40, 239, 210);

    Bevel2 = new BevelLine(BevelLine::Edge::Bottom, Panel1);
    Bevel2->setGeometry(1, 16, 520, 17);
    LMDSimpleLabel1->raise(); // the heading is drawn over the rule's empty area

    LMDButton1 = new CaptionButton(QStringLiteral("Connect to UPS"), Panel1);
    LMDButton1->setFont(pixelFont(arialFamilies, 13));
    LMDButton1->setGeometry(56, 292, 153, 33);
    LMDButton2 = new CaptionButton(QStringLiteral("Save to Dry-Contact"), Panel1);
    LMDButton2->setFont(pixelFont(arialFamilies, 13));
    LMDButton2->setGeometry(303, 292, 154, 33);
    LMDButton2->setEnabled(false);
    setTabOrder(LMDButton1, LMDButton2);

    StatusBar1 = new TwoPanelStatusBar(this);
    StatusBar1->setGeometry(0, 344, 526, 19);

    const std::pair<QObject*, const char*> names[] = {
        {Panel1, "Panel1"},         {LMDSimpleLabel1, "LMDSimpleLabel1"},
        {LMDButton1, "LMDButton1"}, {LMDButton2, "LMDButton2"},
        {Bevel1, "Bevel1"},         {&ComPort1, "ComPort1"},
        {StatusBar1, "StatusBar1"}, {&Timer1, "Timer1"},
        {LblDry2RS, "LblDry2RS"},   {LblRS2Dry, "LblRS2Dry"},
        {Bevel2, "Bevel2"}};
    for (const auto& [component, name] : names)
        component->setObjectName(QLatin1String(name));

    connect(LMDButton1, &QPushButton::clicked, this, &TFormZolta2Dry::LMDButton1Click);
    connect(LMDButton2, &QPushButton::clicked, this, &TFormZolta2Dry::LMDButton2Click);
    connect(&Timer1, &ArmingTimer::tick, this, &TFormZolta2Dry::Timer1Timer);
    connect(&ComPort1, &ComPort::triggerAvail, this, &TFormZolta2Dry::ComPort1TriggerAvail);
    connect(&ComPort1, &ComPort::bytesSettled, this, &TFormZolta2Dry::ComPort1BytesSettled);
    connect(&ComPort1, &ComPort::deviceLost, this, &TFormZolta2Dry::ComPort1DeviceLost);

    LMDButton1->installEventFilter(this);
    describeConnectPort();

    FormCreate();

    centreOnScreen();
    LMDButton1->setFocus(Qt::ActiveWindowFocusReason);
}

TFormZolta2Dry::~TFormZolta2Dry() = default;

QPoint TFormZolta2Dry::centredFramePosition(const QRect& available, const QSize& client,
                                            const QMargins& frame)
{
    const QSize framed = client.grownBy(frame);
    return available.topLeft() + QPoint((available.width() - framed.width()) / 2,
                                        (available.height() - framed.height()) / 2);
}

void TFormZolta2Dry::centreOnScreen()
{
    // A window's position is its frame's. Where the system knows the frame before the window is
    // first shown (Windows does), the frame is centred; elsewhere the client area is.
    create();
    const QScreen* screen = this->screen();
    if (!screen)
        return;
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    move(centredFramePosition(screen->availableGeometry(), size(), frame));
}

template <typename Handler> void TFormZolta2Dry::guarded(Handler&& handler)
{
    try {
        handler();
    } catch (...) {
        ModalBoxes::showException(std::current_exception());
    }
}

void TFormZolta2Dry::FormCreate()
{
    guarded([this] {
        controller_.FormCreate();
        if (duringCreate_)
            duringCreate_();
    });
}

void TFormZolta2Dry::ComPort1TriggerAvail(quint16 Count)
{
    guarded([this, Count] { controller_.ComPort1TriggerAvail(Count); });
}

void TFormZolta2Dry::ComPort1BytesSettled(BytesFate fate)
{
    guarded([this, fate] { controller_.ComPort1BytesSettled(fate); });
    // A window on its way out shows nothing more: said where the desktop keeps it.
    if (fate == BytesFate::Dropped && closing_)
        PortPlatform::report("the window closed before the save had left the port; it may be "
                             "incomplete: connect to the UPS, then save again.");
}

void TFormZolta2Dry::ComPort1DeviceLost()
{
    guarded([this] { controller_.ComPort1DeviceLost(); });
}

void TFormZolta2Dry::FormClose() {}

void TFormZolta2Dry::Timer1Timer()
{
    guarded([this] { controller_.Timer1Timer(); });
}

void TFormZolta2Dry::LMDButton1Click()
{
    guarded([this] { controller_.LMDButton1Click(); });
}

void TFormZolta2Dry::LMDButton2Click()
{
    guarded([this] { controller_.LMDButton2Click(); });
}

QString TFormZolta2Dry::describeConnectPort()
{
    const QString description = PortPlatform::portDescription(ZoltaController::UpsPort);
    LMDButton1->setAccessibleDescription(description);
    return description;
}

bool TFormZolta2Dry::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == LMDButton1) {
        if (event->type() == QEvent::ToolTip) {
            const auto* help = static_cast<QHelpEvent*>(event);
            // A tooltip takes for markup whatever looks like it; a device's name is shown as
            // it is, on one line.
            const QString tip = QStringLiteral("<p style=\"white-space:pre\">%1</p>")
                                    .arg(describeConnectPort().toHtmlEscaped());
            QToolTip::showText(help->globalPos(), tip, LMDButton1);
            return true;
        }
        if (event->type() == QEvent::FocusIn)
            describeConnectPort(); // what a screen reader says on reaching the button
    }
    return QWidget::eventFilter(watched, event);
}

void TFormZolta2Dry::closeEvent(QCloseEvent* event)
{
    FormClose();
    // Closing ends the program; a check or save still due must not run on the way out. Lines
    // already on their way get the port's short wait to leave whole before it closes.
    Timer1.setEnabled(false);
    closing_ = true;
    ComPort1.setOpen(false);
    event->accept();
}

void TFormZolta2Dry::setCaption(const QString& caption)
{
    setWindowTitle(caption);
}

void TFormZolta2Dry::setStatusText(const QString& text)
{
    StatusBar1->setText(text);
}

void TFormZolta2Dry::setSaveEnabled(bool enabled)
{
    // A disabled button hands its focus on to the next one, which is Connect: a second press
    // of the key that saved would reconnect, and the pending save would become a link check.
    // The focus goes to the window instead, where a key press does nothing; Tab goes on from
    // there.
    if (!enabled && LMDButton2->hasFocus())
        setFocus(Qt::OtherFocusReason);
    LMDButton2->setEnabled(enabled);
}

void TFormZolta2Dry::showErrorBox(const QString& message)
{
    // Beneath a failed Connect's message, what the port knows of why: the device, the cause,
    // who holds it and what to do. Said on standard error too, where the system keeps it.
    QString reason;
    if (message == ZoltaTexts::CannotInitialize) {
        reason = QString::fromLocal8Bit(ComPort1.openFailure());
        if (!reason.isEmpty())
            reason[0] = reason[0].toUpper();
    }
    ModalBoxes::showErrorBox(message, reason);
}
