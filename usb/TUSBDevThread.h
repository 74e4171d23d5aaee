#pragma once

#include <QThread>

#include <atomic>

class TUSBDevice;

// The polling thread of a TUSBDevice: while the device is connected and not
// halted, it pumps every pipe in turn, round after round while bytes move;
// after a round that moved nothing it waits in the driver until input comes
// or the device wakes it (output queued, state changed). While the device is
// idle it sleeps until woken. Made and started by the device, ended by it.
class TUSBDevThread : public QThread {
    Q_OBJECT

public:
    explicit TUSBDevThread(TUSBDevice* Owner);
    // Asks the thread to stop and waits until run() has returned. A blocking
    // hand-over the thread waits in is abandoned, so the two never wait for
    // each other.
    ~TUSBDevThread() override;

    // One pass of the loop.
    void PollOnce();

protected:
    void run() override;

private:
    TUSBDevice* const FOwner;
    // Set as the last thing run() does; read with acquire once the thread
    // has ended, so that everything it did is visible to the destroying thread.
    std::atomic<bool> FFinished{false};
};
