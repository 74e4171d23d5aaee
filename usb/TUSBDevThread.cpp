#include "usb/TUSBDevThread.h"

#include "platform/Wait.h"
#include "usb/TUSBDevice.h"

#include <QDeadlineTimer>

TUSBDevThread::TUSBDevThread(TUSBDevice* Owner)
    : QThread(nullptr)
    , FOwner(Owner)
{ }

TUSBDevThread::~TUSBDevThread()
{
    requestInterruption();
    FOwner->AbandonHandOvers();
    // isRunning() covers a thread that was never started; FFinished is what
    // makes the thread's last writes visible here.
    while (isRunning() && !FFinished.load(std::memory_order_acquire))
        wait(QDeadlineTimer(10));
    wait();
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
        platform::Sleep(1);
        return;
    }
    // FInRound is raised before the state is read again, and the GUI thread
    // lowers IsConnected before it reads FInRound: either this pass sees the
    // device disconnected and leaves the pipes alone, or the GUI thread sees
    // the round and does not free the pipes under it.
    Device.FInRound.store(true);
    if (Idle()) {
        Device.FInRound.store(false);
        return;
    }
    // ThreadCall looks at Disconnecting before every pipe and once more at the
    // end of the round, so a request is always seen (and traced) by a round;
    // one made after that last look is taken by the next round.
    if (Device.ThreadCall()) {
        Device.ClosePipes();  // clears IsConnected
        Device.FDisconnecting.store(false);
        Device.FHalted.store(true);
    }
    Device.FInRound.store(false);
    platform::Sleep(0);
}
