#include "usb/TUSBDevThread.h"

#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"
#include "usb/UsbDriver.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <array>

namespace {

// The longest the thread sleeps while idle, or waits for input after a round
// that moved nothing. Everything that gives it work wakes it sooner (the
// driver when input comes, the device when output is queued or its state
// changes), so these only bound a wait that nothing ends.
constexpr int IdleWaitMs = 100;
constexpr int QuietWaitMs = 100;

}  // namespace

TUSBDevThread::TUSBDevThread(TUSBDevice* Owner)
    : QThread(nullptr)
    , FOwner(Owner)
{ }

TUSBDevThread::~TUSBDevThread()
{
    requestInterruption();
    FOwner->Nudge();
    FOwner->AbandonHandOvers();
    // isRunning() covers a thread that was never started; FFinished is what
    // makes the thread's last writes visible here.
    while (isRunning() && !FFinished.load(std::memory_order_acquire))
        wait(QDeadlineTimer(10));
    wait();
    // Also when the loop found the thread ended at once: the acquire pairs
    // with run()'s last store, ordering everything the thread did (its last
    // wake-ups and flags) before the device's destruction.
    (void)FFinished.load(std::memory_order_acquire);
}

void TUSBDevThread::run()
{
    while (!isInterruptionRequested())
        PollOnce();
    FFinished.store(true, std::memory_order_release);
}

void TUSBDevThread::PollOnce()
{
    TUSBDevice& Device = *FOwner;
    auto Idle = [&Device] { return !Device.FIsConnected.load() || Device.FHalted.load(); };
    if (Idle()) {
        Device.WaitWhileIdle(IdleWaitMs);
        return;
    }
    // FInRound is raised before the state is read again, and the owning thread
    // lowers IsConnected before it reads FInRound: either this pass sees the
    // device disconnected and leaves the pipes alone, or the owning thread sees
    // the round and does not free the pipes under it.
    Device.FInRound.store(true);
    if (Idle()) {
        Device.FInRound.store(false);
        return;
    }
    // A wake-up from here on (output queued during the round, say) ends the
    // wait after it at once. The exchange also makes what the waking thread
    // did before (the slot it filled) visible here.
    Device.FWake.exchange(false);
    // ThreadCall looks at Disconnecting before every pipe and once more at the
    // end of the round, so a request is always seen (and traced) by a round;
    // one made after that last look is taken by the next round.
    bool Moved = false;
    if (Device.ThreadCall(Moved)) {
        Device.ClosePipes();  // clears IsConnected
        Device.FDisconnecting.store(false);
        Device.FHalted.store(true);
        Device.FInRound.store(false);
        return;
    }
    if (Moved) {
        // More may be waiting: the next round follows at once.
        Device.FInRound.store(false);
        return;
    }
    // Nothing moved: wait for input on the open input pipes (or a wake-up).
    std::array<kv5usb::UsbDriver::Handle, TUSBDevice::MaxPipes> Files{};
    std::size_t Count = 0;
    for (int i = 0; i < std::min(Device.PipeCount(), TUSBDevice::MaxPipes); ++i) {
        const TUSBPipe* Pipe = Device.FPipes[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
        if (Pipe != nullptr && Pipe->IsInput() && Pipe->FileHandle() != kv5usb::UsbDriver::InvalidHandle)
            Files[Count++] = Pipe->FileHandle();
    }
    Device.FInRound.store(false);
    kv5usb::CurrentUsbDriver().WaitForInput(Files.data(), Count, Device.FWake, QuietWaitMs);
}
