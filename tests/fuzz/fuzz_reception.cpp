// Feeds arbitrary announcements to the data-available handler, mixed with the controller's
// other events, and checks that the reply line and the count stay within their bounds.
//
// Input: a stream of records. Each starts with a byte whose low bits choose what happens:
// an announcement of the next N bytes (N from the following byte), a Connect, a Save click,
// or a tick.

#include "ZoltaController.h"
#include "support/ControllerFakes.h"

#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FakePort port;
    FakeTimer timer;
    FakeView view;
    ZoltaController controller(port, timer, view);
    controller.FormCreate();

    size_t at = 0;
    while (at < size) {
        const uint8_t record = data[at++];
        try {
            switch (record & 3) {
            case 0: {
                const size_t wanted = at < size ? data[at++] : 0;
                const size_t length = std::min(wanted, size - at);
                port.incoming.append(reinterpret_cast<const char*>(data + at), qsizetype(length));
                at += length;
                controller.ComPort1TriggerAvail(quint16(length));
                require(controller.noReplyCount() == 0);
                break;
            }
            case 1:
                port.deviceAvailable = (record & 4) == 0;
                controller.LMDButton1Click();
                break;
            case 2:
                if (view.saveEnabled)
                    controller.LMDButton2Click();
                break;
            case 3:
                if (timer.enabled)
                    controller.Timer1Timer();
                break;
            }
        } catch (const Exception&) {
            // A save on a closed port fails; the controller has already disarmed its timer.
            require(!timer.enabled);
        }
        const ReplyLine& line = controller.replyLine();
        require(line.RxBuffer().size() == ReplyLine::FirstLength ||
                line.RxBuffer().size() == ReplyLine::NextLength);
        require(line.RxCount() <= line.RxBuffer().size());
        require(controller.noReplyCount() <= ZoltaController::MaxSilentChecks);
        require(port.incoming.isEmpty()); // every announced byte was taken off the input
    }
    // Only whole saves ever reach the line.
    const QByteArray save = "Xw\r\nR38=8007\r\n";
    require(port.sent.size() % save.size() == 0);
    for (qsizetype i = 0; i < port.sent.size(); i += save.size())
        require(port.sent.mid(i, save.size()) == save);
    return 0;
}
