#pragma once

#include "usb/USB.h"
#include "usb/USBPipe.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TUSBPipe;
class TUSBDevThread;

// One dock's USB device: the list of present devices of its model, the chosen
// device's pipes (one per endpoint of its first interface) and the polling
// thread that pumps them while the device is connected and not halted.
//
// Every public call is made on the owning thread (the thread the device lives
// in), and every event is raised there, with the device as Sender. Received
// bytes are announced through OnPipeData (after DebugOnPipeData), either by a
// notification posted to the device (UseWindowsMsgs true: the polling thread
// never waits) or by a blocking hand-over (the polling thread waits until the
// handlers have run). A pipe error makes the device check whether its path is
// still listed; if not, it disconnects and raises OnDeviceRemoved.
//
// DeviceList hands out a copy (QStringList, one Latin-1 character per path
// byte) taken under the list lock; the polling thread rebuilds the list during
// its presence check.
//
// A device may be destroyed at any moment on the owning thread, also by a
// handler that runs while one of its calls waits (SendData on a full slot,
// Connect, Disconnect): such a call then returns at once (false, -1) without
// touching it again.
class TUSBDevice : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* Handle READ Handle)
    Q_PROPERTY(QByteArray DeviceName READ DeviceName WRITE SetDeviceName)
    Q_PROPERTY(QStringList DeviceList READ DeviceList)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(TDeviceType DeviceType READ DeviceType WRITE SetDeviceType)
    Q_PROPERTY(bool UseWindowsMsgs READ UseWindowsMsgs WRITE SetUseWindowsMsgs)
    Q_PROPERTY(TPacketSize ReceiveBufferSize READ ReceiveBufferSize WRITE SetReceiveBufferSize)

public:
    static constexpr int MaxPipes = 8;
    // Rounds of the owning thread's wait in Disconnect before it gives up.
    static constexpr int DisconnectWaitPasses = 65535;
    // The settling wait after the pipes have been opened.
    static constexpr int ConnectSettleMs = 500;

    explicit TUSBDevice(QObject* AOwner = nullptr);
    // Ends the polling thread (a hand-over it is waiting in is abandoned),
    // then closes and frees the pipes.
    ~TUSBDevice() override;

    // The receiver of the device's notifications (the device itself).
    QObject* Handle() { return this; }

    QByteArray DeviceName() const;
    // Chooses the device and makes its pipes; a connected device is
    // disconnected first. Messages: "Device Info not found!" when the
    // descriptors cannot be read, "Error too many pipes!" for 8 or more
    // endpoints; the earlier pipes stay in both cases.
    void SetDeviceName(const QByteArray& Value);

    QStringList DeviceList() const;
    // Rebuilds DeviceList; true when the enumeration ran (also when it found nothing).
    bool UpdateDeviceList();

    TDeviceType DeviceType() const { return FDeviceType; }
    // Chooses the model (and so the interface class GUID) and rebuilds DeviceList.
    void SetDeviceType(TDeviceType Value);

    // Opens every pipe; true when the device is connected afterwards (halted).
    bool Connect();
    // Asks the polling thread to close the pipes and waits for it to start.
    void Disconnect();

    bool IsConnected() const { return FIsConnected.load(); }
    bool Halted() const { return FHalted.load(); }
    void SetHalted(bool Value);
    bool Disconnecting() const { return FDisconnecting.load(); }

    bool UseWindowsMsgs() const { return FUseWindowsMsgs.load(); }
    void SetUseWindowsMsgs(bool Value) { FUseWindowsMsgs.store(Value); }

    TPacketSize ReceiveBufferSize() const;
    void SetReceiveBufferSize(TPacketSize Value);

    int PipeCount() const { return FPipeCount.load(std::memory_order_acquire); }
    // Pipe Index, for 0 <= Index < PipeCount; nullptr otherwise.
    TUSBPipe* Pipes(int Index) const;

signals:
    void OnPipeData(QObject* Sender, int Pipe, int Count);
    void DebugOnPipeData(QObject* Sender, int Pipe, int Count);
    void OnPipeError(QObject* Sender, int Pipe, int Error);
    void OnOpenPipeError(QObject* Sender, int Pipe, int Error, const QByteArray& PipePath);
    void OnDeviceRemoved(QObject* Sender);

protected:
    // The notifications of the polling thread: pipe data (posted mode) and
    // the wake-up of a blocking hand-over.
    bool event(QEvent* Event) override;

private:
    friend class TUSBDevThread;
    using GuiMethod = void (TUSBDevice::*)();

    static const QEvent::Type PipeDataEvent;
    static const QEvent::Type HandOverEvent;

    bool OnGuiThread() const;
    bool RebuildDeviceList(bool& Present);
    bool GetDeviceInfo();
    void CreatePipes();
    void ClosePipes();
    void FreePipes();
    void PurgeRetiredPipes();
    // False when the device was destroyed meanwhile (by a handler the wait ran).
    bool WaitForRoundEnd();
    int ReceiveSizeFor(const TUSBPipe* Pipe) const;

    // Any thread, never blocks: the polling thread looks at the device again
    // at once (output queued, state changed, the end asked for), also when it
    // is waiting for input or idling.
    void Nudge();

    // --- polling thread ---------------------------------------------------------
    // One polling round; true when it ended on a disconnect request. Moved
    // tells whether any pipe moved bytes.
    bool ThreadCall(bool& Moved);
    // Sleeps while the device is idle (not connected or halted), until a
    // Nudge or at most Ms.
    void WaitWhileIdle(int Ms);
    void PipeDataHandler(QObject* Sender, int Pipe, int Count);
    void PipeErrorHandler(QObject* Sender, int Pipe, int Error);
    void PipeOpenErrorHandler(QObject* Sender, int Pipe, int Error, const QByteArray& PipePath);

    // --- hand-over to the owning thread ------------------------------------------------
    // Runs Method on the owning thread while the calling thread waits (at once
    // when called there). Returns without running it once the device is
    // being destroyed.
    void Synchronize(GuiMethod Method);
    // Owning thread: runs the pending hand-over, if any, and releases its caller.
    void ServeHandOver();
    // Releases a hand-over in progress and refuses later ones (destruction).
    void AbandonHandOvers();
    void PostPipeData(int Pipe);
    void PostToGui(QEvent::Type Type);
    void DoPipeData();
    void DoPipeError();
    void DoOpenPipeError();
    void DoDeviceRemoved();

    // Hand-over slots: written by the raising thread, read on the owning thread
    // when the event runs. Pipe and count (pipe and error code) share one
    // atomic word.
    std::atomic<std::uint64_t> FDataSlot{0};
    std::atomic<std::uint64_t> FErrorSlot{0};
    QByteArray FSlotPipePath;  // owning thread only: open errors are raised there

    // DeviceList, DeviceName and the interface GUID, shared with the polling
    // thread's presence check.
    mutable std::mutex FListLock;
    QStringList FDeviceList;
    QByteArray FDeviceName;
    QUuid FInterfaceGuid;

    TDeviceType FDeviceType = tpArdentrix;
    // Byte count behind ReceiveBufferSize; a new device's 8 matches no row,
    // so it reads back as szAuto. owning thread only.
    int FReceiveSize = 8;
    UsbDescriptorBuffer FDescriptors{};
    TUSBDeviceInfo FInfo;

    // Pipes: replaced only on the owning thread; read by the polling thread
    // during a round.
    std::array<std::atomic<TUSBPipe*>, MaxPipes> FPipes{};
    std::atomic<int> FPipeCount{0};
    // Freed pipes that a running round may still hold: deleted once it ended.
    std::vector<TUSBPipe*> FRetiredPipes;

    std::atomic<bool> FIsConnected{false};
    std::atomic<bool> FHalted{false};
    std::atomic<bool> FDisconnecting{false};
    std::atomic<bool> FUseWindowsMsgs{false};
    // Set by the polling thread while it is inside a round (or deciding
    // whether to start one); see PollOnce and FreePipes.
    std::atomic<bool> FInRound{false};
    // Set by Nudge, cleared by the polling thread when it starts a round or
    // ends an idle wait: the waits end as soon as it is set.
    std::atomic<bool> FWake{false};
    std::mutex FWakeLock;
    std::condition_variable FWakeChanged;
    // Posted pipe-data notification not yet handled.
    std::atomic<bool> FPipeDataPosted{false};
    // Pipes announced since the owning thread last handled the notification, one bit each.
    std::atomic<unsigned> FAnnouncedPipes{0};
    // Events posted by the polling thread so far.
    std::atomic<unsigned> FEventsPosted{0};

    // The blocking hand-over.
    enum class HandOverState { Idle, Pending, Running, Done };
    std::mutex FSyncLock;
    std::condition_variable FSyncDone;
    GuiMethod FSyncMethod = nullptr;                 // guarded by FSyncLock
    HandOverState FSyncState = HandOverState::Idle;  // guarded by FSyncLock
    bool FDestroying = false;                        // guarded by FSyncLock
    int FHandOverDepth = 0;                          // owning thread only: hand-overs being served

    std::unique_ptr<TUSBDevThread> FThread;
};
