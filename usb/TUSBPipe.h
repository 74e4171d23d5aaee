#pragma once

#include "usb/USBPipe.h"
#include "usb/UsbDriver.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

// One endpoint of a dock's USB device, reached as a file of its own: the
// device path followed by "\\PIPE" and the pipe number in two or more
// upper-case hexadecimal digits.
//
// An input pipe (bit 7 of bEndpointAddress set) collects what the device sends
// into its input buffer and announces it with OnData; an output pipe has a
// one-place output slot that SendData fills and Pump drains, at most 64 bytes
// per call. Bytes leave the slot only once written: a write that fails or
// times out leaves them for the next round, so nothing is ever skipped. Every
// I/O error goes to the trace and to OnError.
//
// Threads: Pump, PullData, RecvData, FReadUSBDevFile, PushData and
// FWriteUSBDeviceFile run on the device's polling thread; Open, OpenAction,
// SendData and GetData on the owning thread; Close on either. The input buffer is
// guarded by a lock of its own, held only while bytes are appended or taken;
// the output slot is handed over through its atomic count (the buffer is
// written before the count is published). OnData and OnError are raised on the
// calling thread, so whoever handles them connects with Qt::DirectConnection
// and carries them over to the owning thread itself (TUSBDevice does).
class TUSBPipe : public QObject {
    Q_OBJECT
    Q_PROPERTY(int PipeNumber READ PipeNumber WRITE SetPipeNumber)
    Q_PROPERTY(int InputBufferCount READ InputBufferCount)
    Q_PROPERTY(int OutputBufferCount READ OutputBufferCount)
    Q_PROPERTY(int InputTrigger READ InputTrigger WRITE SetInputTrigger)
    Q_PROPERTY(QByteArray DeviceName READ DeviceName WRITE SetDeviceName)
    Q_PROPERTY(bool IsInput READ IsInput)

public:
    using Handle = kv5usb::UsbDriver::Handle;

    // The most bytes one poll of an output pipe takes out of the slot.
    static constexpr int MaxChunk = 64;
    // Size of the read and write buffers: no single transfer moves more.
    static constexpr int TransferBufferSize = 4096;
    // One poll of an input pipe stops once it holds more than this ...
    static constexpr int MaxPollLength = 512;
    // ... or after this many reads.
    static constexpr int MaxPollReads = 11;

    explicit TUSBPipe(QObject* AOwner = nullptr);
    ~TUSBPipe() override;  // closes the pipe

    // --- published properties -----------------------------------------------
    int PipeNumber() const { return FPipeNumber.load(); }
    void SetPipeNumber(int Value) { FPipeNumber.store(Value); }
    int InputBufferCount() const { return FInputBufferCount.load(std::memory_order_acquire); }
    int OutputBufferCount() const { return FOutputBufferCount.load(std::memory_order_acquire); }
    int InputTrigger() const { return FInputTrigger.load(); }
    void SetInputTrigger(int Value) { FInputTrigger.store(Value); }
    QByteArray DeviceName() const { return FDeviceName; }
    void SetDeviceName(const QByteArray& Value) { FDeviceName = Value; }
    // True for an IN endpoint (device to host).
    bool IsInput() const { return (FEndpoint[2] & 0x80) != 0; }

    // --- endpoint -------------------------------------------------------------
    // Set by the device when it makes the pipe, before the pipe is opened.
    const UsbEndpointDescriptor& EndpointDescriptor() const { return FEndpoint; }
    void SetEndpointDescriptor(const UsbEndpointDescriptor& Value) { FEndpoint = Value; }
    // wMaxPacketSize of the endpoint: the length of each read and the largest write.
    int MaxPacketSize() const { return FEndpoint[4] | (FEndpoint[5] << 8); }
    // The receive size the device hands down (its ReceiveBufferSize, or
    // wMaxPacketSize under szAuto). Kept for the record: transfers do not use it.
    int ReceiveSize() const { return FReceiveSize.load(); }
    void SetReceiveSize(int Value) { FReceiveSize.store(Value); }

    // The pipe file's path: BasePath + "\\PIPE" + Number in hexadecimal, at
    // least two upper-case digits.
    static QByteArray PipePath(const QByteArray& BasePath, int Number);

    bool IsOpen() const { return FOpened.load(std::memory_order_acquire); }

    // --- owning thread -----------------------------------------------------------
    // Opens the pipe file unless it is open; true when it is open afterwards.
    bool Open();
    void OpenAction();
    // Opens the pipe file of pipe Number below BasePath; InvalidHandle on
    // failure, after OnOpenError and a trace line.
    Handle FOpenUSBDeviceFile(const QByteArray& BasePath, int Number);
    // Queues the first Count bytes of Data (the caller passes Data's length).
    // Waits, keeping the GUI responsive, while an earlier send still drains;
    // with TimeOutMs >= 0 it waits no longer than that. Returns Count, or -1
    // when the pipe is not open (also when it is closed or destroyed while
    // waiting) or the slot did not come free in time (nothing queued then).
    int SendData(const QByteArray& Data, int Count, int TimeOutMs = -1);
    // Hands over everything collected in the input buffer and empties it.
    void GetData(QByteArray& Data);
    // Hands over the blocks the device has finished sending, each as it was
    // sent (a transfer ends with a packet shorter than wMaxPacketSize, or with
    // a read that finds nothing more). Bytes of a block still arriving stay
    // and are announced again.
    void GetBlocks(QList<QByteArray>& Blocks);
    // Empties the input buffer and the output slot; the device does it when
    // it connects, so that nothing of an earlier connection reaches the dock
    // or the application. Only while no polling round runs.
    void ResetBuffers();
    // Asks the polling thread to drop what the output slot still holds (a
    // transfer given up on): nothing of it is written after the next round
    // has begun. owning thread; never blocks.
    void DiscardOutput();
    // Called on the owning thread each time SendData has filled the output slot
    // (the device wakes its polling thread with it).
    void SetQueuedHandler(std::function<void()> Handler) { FQueued = std::move(Handler); }

    // --- either thread ---------------------------------------------------------
    // Closes the pipe file if open. The input buffer and the output slot keep
    // their contents; a closed pipe can be opened again.
    void Close();
    // Reports an I/O error of this pipe: OnError, then a trace line.
    void OnPumpingError();

    // True while SendData or OpenAction runs on the owning thread (they may run
    // the event loop, where a handler can replace the device's pipes): the
    // device keeps such a pipe until the call has returned.
    bool InGuiCall() const { return FGuiCallDepth > 0; }

    // The open pipe file, or InvalidHandle.
    Handle FileHandle() const { return FHandle.load(std::memory_order_acquire); }

    // --- polling thread --------------------------------------------------------
    // One poll: PullData for an input pipe, the next output chunk for an output
    // pipe. True when bytes moved (read, or taken out of the slot).
    bool Pump();
    // True when the read brought bytes.
    bool PullData();
    // Reads up to 11 packets; the byte count, or a negative value on error.
    int RecvData(QByteArray& Data);
    // One read of at most Length bytes (never more than 4096); the bytes read
    // (0 when nothing was waiting), -1 on error.
    int FReadUSBDevFile(Handle File, QByteArray& Data, int Length);
    // Writes Count bytes of Data in packets of wMaxPacketSize; the bytes
    // written, -1 when the pipe is not open. A write that succeeds without
    // moving a byte ends the transfer there (see the .cpp).
    int PushData(const QByteArray& Data, int Count);
    // One write of Count bytes (never more than 4096); the bytes written, -1 on error.
    int FWriteUSBDeviceFile(Handle File, QByteArrayView Data, int Count);

signals:
    void OnData(QObject* Sender, int Pipe, int Count);
    void OnError(QObject* Sender, int Pipe, int Error);
    void OnOpenError(QObject* Sender, int Pipe, int Error, const QByteArray& PipePath);

private:
    // Counts the owning-thread calls running on this pipe (owning thread only). The
    // pipe may be destroyed inside the call (its device destroyed by a handler
    // the call ran): the count is then left alone.
    struct GuiCallScope {
        explicit GuiCallScope(TUSBPipe* Pipe)
            : FPipe(Pipe)
        {
            ++Pipe->FGuiCallDepth;
        }
        ~GuiCallScope()
        {
            if (FPipe)
                --FPipe->FGuiCallDepth;
        }
        bool Alive() const { return !FPipe.isNull(); }
        GuiCallScope(const GuiCallScope&) = delete;
        GuiCallScope& operator=(const GuiCallScope&) = delete;
        QPointer<TUSBPipe> FPipe;
    };
    int FGuiCallDepth = 0;
    std::function<void()> FQueued;  // owning thread only

    std::atomic<int> FPipeNumber{0};
    std::atomic<int> FInputTrigger{0};
    std::atomic<int> FReceiveSize{0};
    UsbEndpointDescriptor FEndpoint{};
    QByteArray FDeviceName;

    std::atomic<Handle> FHandle{kv5usb::UsbDriver::InvalidHandle};
    std::atomic<bool> FOpened{false};

    // Input buffer: appended to by the polling thread, taken by GetData.
    std::mutex FInputLock;
    QByteArray FInputBuffer;                // guarded by FInputLock
    std::atomic<int> FInputBufferCount{0};  // written under FInputLock
    // Where the blocks in FInputBuffer end, in order; bytes after the last
    // end belong to a block still arriving. Guarded by FInputLock.
    std::vector<qsizetype> FBlockEnds;
    // The block ends RecvData saw in its last poll, as offsets into the bytes
    // it returned (polling thread only).
    std::vector<qsizetype> FPollBlockEnds;

    // Output slot: SendData writes FOutputBuffer only while the count is 0 and
    // then publishes the count; Pump touches the buffer only while the count is
    // above 0 and publishes 0 once it is done with it.
    QByteArray FOutputBuffer;
    std::atomic<int> FOutputBufferCount{0};
    std::atomic<bool> FDiscardOutput{false};
};
