// TUSBPipe against the virtual bus. The test thread plays both sides: it is
// the GUI thread (Open, SendData, GetData) and, calling Pump itself, the
// polling thread; one round of the polling loop is one Pump.
#include "usb/TUSBPipe.h"

#include "testing/TraceCapture.h"
#include "testing/UsbTestDevices.h"
#include "testing/VirtualUsbBus.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QTimer>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

using kv5usb::VirtualUsbBus;

namespace {

// The one dock on the bus.
const QByteArray& Dock = Dock1;

// What a trace line says after "Error #<code>, " or ", ERROR <code>, ".
QString ErrorText(std::uint32_t Code)
{
    return QStringLiteral("Error(%1) - ").arg(Code) + kv5usb::SystemErrorText(Code);
}

QString PumpingError(int Pipe, std::uint32_t Code)
{
    return QStringLiteral("TUSBPipe.OnPumpingError - Pipe=%1, ERROR %2, ").arg(Pipe).arg(Code) + ErrorText(Code);
}

// Endpoint addresses of the bus's default device: pipes 0 and 3 OUT, 1 and 2 IN.
std::uint8_t AddressOf(int Pipe)
{
    return Pipe == 1 || Pipe == 2 ? std::uint8_t(0x80 | Pipe) : std::uint8_t(Pipe + 1);
}

UsbEndpointDescriptor Endpoint(std::uint8_t Address, int MaxPacket)
{
    return {7, 5, Address, 2, std::uint8_t(MaxPacket & 0xFF), std::uint8_t(MaxPacket >> 8), 0};
}

// One interface with Count bulk endpoints, alternately OUT and IN.
QByteArray Descriptors(int Count, int MaxPacket)
{
    return BulkInterfaceDescriptors(Count, MaxPacket, 0);
}

QByteArray Pattern(int Size, int Seed = 0)
{
    QByteArray Bytes(Size, Qt::Uninitialized);
    for (int i = 0; i < Size; ++i)
        Bytes[i] = char((i * 7 + Seed) & 0xFF);
    return Bytes;
}

// OnError's (Pipe, Error) in order.
using ErrorList = QList<QPair<int, int>>;

// A bus whose transfers can be made to raise, as a faulty driver might.
class TestBus : public VirtualUsbBus {
public:
    std::atomic<bool> ThrowOnTransfer{false};

    bool ReadPipe(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override
    {
        if (ThrowOnTransfer)
            throw std::runtime_error("driver fault");
        return VirtualUsbBus::ReadPipe(File, Data, Length, Read);
    }

    bool WritePipe(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override
    {
        if (ThrowOnTransfer)
            throw std::runtime_error("driver fault");
        return VirtualUsbBus::WritePipe(File, Data, Length, Written);
    }
};

// One pipe of a plugged dock, with everything it reports recorded.
struct PipeRig {
    struct OpenError {
        int Pipe;
        int Error;
        QByteArray Path;
    };

    TestBus Bus;
    TUSBPipe Pipe;
    QList<int> DataCounts;  // OnData's Count, in order
    ErrorList Errors;
    QList<OpenError> OpenErrors;
    mutable std::mutex WritesLock;
    QList<QByteArray> Writes;  // every write the device received

    explicit PipeRig(int Number, int MaxPacket = 64, const QByteArray& Set = {})
    {
        kv5usb::UseUsbDriver(&Bus);
        Bus.Plug(VeltronaKV5InterfaceGuid, Dock, Set.isEmpty() ? VirtualUsbBus::DefaultDescriptors(MaxPacket) : Set);
        Bus.SetOutHandler(Dock, [this](int, const QByteArray& Bytes) {
            std::lock_guard Lock(WritesLock);
            Writes << Bytes;
        });
        Pipe.SetDeviceName(Dock);
        Pipe.SetPipeNumber(Number);
        Pipe.SetEndpointDescriptor(Endpoint(AddressOf(Number), MaxPacket));
        QObject::connect(
            &Pipe, &TUSBPipe::OnData, &Pipe,
            [this](QObject* Sender, int Reported, int Count) {
                QCOMPARE(Sender, &Pipe);
                QCOMPARE(Reported, Pipe.PipeNumber());
                DataCounts << Count;
            },
            Qt::DirectConnection);
        QObject::connect(
            &Pipe, &TUSBPipe::OnError, &Pipe,
            [this](QObject* Sender, int Reported, int Error) {
                QCOMPARE(Sender, &Pipe);
                Errors << qMakePair(Reported, Error);
            },
            Qt::DirectConnection);
        QObject::connect(
            &Pipe, &TUSBPipe::OnOpenError, &Pipe,
            [this](QObject* Sender, int Reported, int Error, const QByteArray& Path) {
                QCOMPARE(Sender, &Pipe);
                OpenErrors << OpenError{Reported, Error, Path};
            },
            Qt::DirectConnection);
    }

    ~PipeRig()
    {
        Pipe.Close();
        kv5usb::UseUsbDriver(nullptr);
    }

    QList<int> WriteSizes() const
    {
        std::lock_guard Lock(WritesLock);
        QList<int> Sizes;
        for (const QByteArray& W : Writes)
            Sizes << int(W.size());
        return Sizes;
    }

    void ClearWrites()
    {
        std::lock_guard Lock(WritesLock);
        Writes.clear();
    }
};

}  // namespace

class TestUsbPipe : public QObject {
    Q_OBJECT

private slots:
    void newPipe();
    void pipePath_data();
    void pipePath();
    void openFailure_data();
    void openFailure();
    void outputChunks_data();
    void outputChunks();
    void sendDataWaitsWhileSlotDrains();
    void inputPollAnnouncesAndReannounces_data();
    void inputPollAnnouncesAndReannounces();
    void inputPollLimits_data();
    void inputPollLimits();
    void readFailureDropsThePoll();
    void writeFailureKeepsTheChunk_data();
    void writeFailureKeepsTheChunk();
    void closedPipe_data();
    void closedPipe();
    void closeKeepsBuffers();
    void sendDataEndsWhenPipeClosedWhileWaiting_data();
    void sendDataEndsWhenPipeClosedWhileWaiting();
    void pushDataWithoutProgress_data();
    void pushDataWithoutProgress();
    void driverExceptions_data();
    void driverExceptions();
    void blocksAsTheDeviceSentThem();
};

void TestUsbPipe::newPipe()
{
    TraceCapture Trace;
    TUSBPipe Pipe;
    QVERIFY(!Pipe.IsOpen());
    QCOMPARE(Pipe.PipeNumber(), 0);
    QCOMPARE(Pipe.InputTrigger(), 0);
    QCOMPARE(Pipe.InputBufferCount(), 0);
    QCOMPARE(Pipe.OutputBufferCount(), 0);

    QByteArray Data("left over");
    Pipe.GetData(Data);
    QVERIFY(Data.isEmpty());
    QCOMPARE(Pipe.InputBufferCount(), 0);

    // Writing on a closed pipe is refused without a report.
    QCOMPARE(Pipe.PushData(QByteArray("x"), 1), -1);
    QVERIFY(Trace.Lines().isEmpty());
}

void TestUsbPipe::pipePath_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("suffix");
    QTest::newRow("pipe 0") << 0 << QByteArray("PIPE00");
    QTest::newRow("pipe 3") << 3 << QByteArray("PIPE03");
    QTest::newRow("pipe 10") << 10 << QByteArray("PIPE0A");
    QTest::newRow("pipe 255") << 255 << QByteArray("PIPEFF");
    QTest::newRow("pipe 256") << 256 << QByteArray("PIPE100");
}

void TestUsbPipe::pipePath()
{
    QFETCH(int, number);
    QFETCH(QByteArray, suffix);
    QCOMPARE(TUSBPipe::PipePath(Dock, number), Dock + "\\\\" + suffix);

    // The driver finds the pipe by that name.
    if (number <= 10) {
        PipeRig Rig(number, 64, Descriptors(11, 64));
        QVERIFY(Rig.Pipe.Open());
        QCOMPARE(Rig.Bus.OpenPipeCount(Dock), 1);
        QVERIFY(Rig.OpenErrors.isEmpty());
    }
}

void TestUsbPipe::openFailure_data()
{
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<int>("error");
    QTest::newRow("pipe file refused") << true << int(kv5usb::USB_ERROR_ACCESS_DENIED);
    QTest::newRow("device not present") << false << int(kv5usb::USB_ERROR_FILE_NOT_FOUND);
}

void TestUsbPipe::openFailure()
{
    QFETCH(bool, plugged);
    QFETCH(int, error);
    TraceCapture Trace;
    PipeRig Rig(2);
    if (plugged) {
        VirtualUsbBus::Faults F;
        F.PipeOpenFails = 2;
        Rig.Bus.SetFaults(Dock, F);
    } else {
        Rig.Bus.Unplug(Dock);
    }
    const QByteArray Path = Dock + "\\\\PIPE02";

    QVERIFY(!Rig.Pipe.Open());
    QVERIFY(!Rig.Pipe.IsOpen());
    QCOMPARE(Rig.OpenErrors.size(), 1);
    QCOMPARE(Rig.OpenErrors[0].Pipe, 2);
    QCOMPARE(Rig.OpenErrors[0].Error, error);
    QCOMPARE(Rig.OpenErrors[0].Path, Path);
    QCOMPARE(Trace.Lines(),
             QStringList({
                 QStringLiteral("TUSBPipe.FOpenUSBDeviceFile - Failed to open pipe 2: \"") + QString::fromLatin1(Path)
                     + QStringLiteral("\", ") + ErrorText(std::uint32_t(error)),
                 QStringLiteral("TUSBPipe.OpenAction **ERROR** - FAILED TO OPEN Pipe 2"),
             }));

    // Once the pipe can be opened it is; opening an open pipe changes nothing.
    if (plugged)
        Rig.Bus.SetFaults(Dock, {});
    else
        Rig.Bus.Plug(VeltronaKV5InterfaceGuid, Dock);
    QVERIFY(Rig.Pipe.Open());
    QVERIFY(Rig.Pipe.Open());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock), 1);
    QCOMPARE(Rig.OpenErrors.size(), 1);
}

void TestUsbPipe::outputChunks_data()
{
    QTest::addColumn<int>("maxPacket");
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<QList<int>>>("rounds");  // the writes of each Pump
    QTest::newRow("150 bytes, wMaxPacketSize 64") << 64 << 150 << QList<QList<int>>{{64}, {64}, {22}};
    QTest::newRow("64 bytes, wMaxPacketSize 8") << 8 << 64 << QList<QList<int>>{{8, 8, 8, 8, 8, 8, 8, 8}};
    QTest::newRow("100 bytes, wMaxPacketSize 40") << 40 << 100 << QList<QList<int>>{{40, 24}, {36}};
    QTest::newRow("64 bytes, wMaxPacketSize 64") << 64 << 64 << QList<QList<int>>{{64}};
}

void TestUsbPipe::outputChunks()
{
    QFETCH(int, maxPacket);
    QFETCH(int, size);
    QFETCH(QList<QList<int>>, rounds);
    PipeRig Rig(0, maxPacket);
    QVERIFY(Rig.Pipe.Open());
    const QByteArray Data = Pattern(size);

    QCOMPARE(Rig.Pipe.SendData(Data, size), size);
    QCOMPARE(Rig.Pipe.OutputBufferCount(), size);
    int Left = size;
    for (const QList<int>& Writes : rounds) {
        Rig.ClearWrites();
        Rig.Pipe.Pump();
        QCOMPARE(Rig.WriteSizes(), Writes);
        Left -= std::min(Left, TUSBPipe::MaxChunk);
        QCOMPARE(Rig.Pipe.OutputBufferCount(), Left);
    }
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 0);
    QCOMPARE(Rig.Bus.Written(Dock, 0), Data);

    // An empty slot gives nothing to write.
    Rig.ClearWrites();
    Rig.Pipe.Pump();
    QVERIFY(Rig.WriteSizes().isEmpty());
}

// A second send waits while the first drains; the window keeps working
// meanwhile (here: the timer that plays the polling thread), and the wait ends
// with the round that empties the slot.
void TestUsbPipe::sendDataWaitsWhileSlotDrains()
{
    PipeRig Rig(0);
    QVERIFY(Rig.Pipe.Open());
    const QByteArray First = Pattern(150, 1);
    const QByteArray Second = Pattern(10, 2);
    QCOMPARE(Rig.Pipe.SendData(First, 150), 150);

    QList<int> LeftAfterRound;
    QTimer Polling;
    Polling.setInterval(0);
    connect(&Polling, &QTimer::timeout, this, [&] {
        Rig.Pipe.Pump();
        LeftAfterRound << Rig.Pipe.OutputBufferCount();
        if (Rig.Pipe.OutputBufferCount() == 0)
            Polling.stop();
    });
    Polling.start();

    QCOMPARE(Rig.Pipe.SendData(Second, 10), 10);
    QCOMPARE(LeftAfterRound, QList<int>({86, 22, 0}));
    QCOMPARE(Rig.WriteSizes(), QList<int>({64, 64, 22}));
    QCOMPARE(Rig.Bus.Written(Dock, 0), First);
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 10);

    Rig.Pipe.Pump();
    QCOMPARE(Rig.Bus.Written(Dock, 0), First + Second);
}

void TestUsbPipe::inputPollAnnouncesAndReannounces_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<QList<int>>("announcedByRead");
    QTest::newRow("trigger 0") << 0 << QList<int>{128};
    // Below the trigger the read does not announce; the next empty poll does.
    QTest::newRow("trigger 200") << 200 << QList<int>{};
}

void TestUsbPipe::inputPollAnnouncesAndReannounces()
{
    QFETCH(int, trigger);
    QFETCH(QList<int>, announcedByRead);
    PipeRig Rig(1);
    Rig.Pipe.SetInputTrigger(trigger);
    QVERIFY(Rig.Pipe.Open());
    const QByteArray Sent = Pattern(128);
    Rig.Bus.DeviceSend(Dock, 1, Sent);

    Rig.Pipe.Pump();  // reads 64, 64, 0
    QCOMPARE(Rig.Bus.Pending(Dock, 1), 0);
    QCOMPARE(Rig.Pipe.InputBufferCount(), 128);
    QCOMPARE(Rig.DataCounts, announcedByRead);

    Rig.Pipe.Pump();  // reads nothing: the 128 bytes are announced again
    QCOMPARE(Rig.DataCounts, announcedByRead + QList<int>{128});

    QByteArray Taken;
    Rig.Pipe.GetData(Taken);
    QCOMPARE(Taken, Sent);
    QCOMPARE(Rig.Pipe.InputBufferCount(), 0);

    Rig.Pipe.Pump();  // nothing left to announce
    QCOMPARE(Rig.DataCounts, announcedByRead + QList<int>{128});
    QVERIFY(Rig.Errors.isEmpty());
}

void TestUsbPipe::inputPollLimits_data()
{
    QTest::addColumn<int>("maxPacket");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("trace");
    QTest::newRow("64-byte packets, always data: 9 reads")
        << 64 << 64 * 12 << 576 << "TUSBPipe.RecvData - Pipe=1, Length/Packets=576/9 Length or packet count exceeded!";
    QTest::newRow("8-byte packets, always data: 11 reads")
        << 8 << 8 * 20 << 88 << "TUSBPipe.RecvData - Pipe=1, Length/Packets=88/11 Length or packet count exceeded!";
    QTest::newRow("512 bytes, then nothing") << 64 << 512 << 512 << QString();
}

void TestUsbPipe::inputPollLimits()
{
    QFETCH(int, maxPacket);
    QFETCH(int, waiting);
    QFETCH(int, kept);
    QFETCH(QString, trace);
    TraceCapture Trace;
    PipeRig Rig(1, maxPacket);
    QVERIFY(Rig.Pipe.Open());
    const QByteArray Sent = Pattern(waiting);
    Rig.Bus.DeviceSend(Dock, 1, Sent);

    Rig.Pipe.Pump();
    QCOMPARE(Rig.Pipe.InputBufferCount(), kept);
    QCOMPARE(Rig.DataCounts, QList<int>{kept});
    QCOMPARE(Rig.Bus.Pending(Dock, 1), waiting - kept);
    QCOMPARE(Trace.Lines(), trace.isEmpty() ? QStringList() : QStringList{trace});

    // The next polls read on; nothing is lost or doubled.
    for (int Poll = 0; Poll < 10 && Rig.Bus.Pending(Dock, 1) > 0; ++Poll)
        Rig.Pipe.Pump();
    QByteArray Taken;
    Rig.Pipe.GetData(Taken);
    QCOMPARE(Taken, Sent);
}

// The third read fails: the two good reads of that poll are dropped with it,
// OnError comes from FReadUSBDevFile, RecvData and PullData, and the trace
// tells the story in this order.
void TestUsbPipe::readFailureDropsThePoll()
{
    TraceCapture Trace;
    PipeRig Rig(1);
    VirtualUsbBus::Faults F;
    F.ReadFailsOnPipe = 1;
    F.ReadFailsAfter = 2;
    Rig.Bus.SetFaults(Dock, F);
    QVERIFY(Rig.Pipe.Open());
    Rig.Bus.DeviceSend(Dock, 1, Pattern(200));

    Rig.Pipe.Pump();

    const std::uint32_t Code = kv5usb::USB_ERROR_GEN_FAILURE;
    QCOMPARE(Rig.Errors, ErrorList(3, qMakePair(1, int(Code))));
    QVERIFY(Rig.DataCounts.isEmpty());
    QCOMPARE(Rig.Pipe.InputBufferCount(), 0);
    QCOMPARE(Rig.Bus.Pending(Dock, 1), 200 - 128);
    QCOMPARE(Trace.Lines(),
             QStringList({
                 QStringLiteral("TUSBPipe.FReadUSBDevFile Windows.ReadFile **ERROR** - Pipe=1, Length=64, Error #31, ")
                     + ErrorText(Code),
                 PumpingError(1, Code),
                 PumpingError(1, Code),
                 QStringLiteral("TUSBPipe.RecvData - Pipe=1, n=-1"),
                 PumpingError(1, Code),
                 QStringLiteral("TUSBPipe.PullData **ERROR** - Pipe=1, RecvData=-1"),
             }));
}

void TestUsbPipe::writeFailureKeepsTheChunk_data()
{
    QTest::addColumn<bool>("timesOut");  // else the write fails at once
    QTest::addColumn<std::uint32_t>("code");
    QTest::newRow("write fails") << false << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE);
    // A busy endpoint: the driver's write times out.
    QTest::newRow("write times out") << true << std::uint32_t(kv5usb::USB_ERROR_SEM_TIMEOUT);
}

// A chunk whose write fails stays in front of the slot: the round reports no
// progress, and the chunk is written again, followed by the rest in order,
// once the device takes writes again. Nothing is skipped.
void TestUsbPipe::writeFailureKeepsTheChunk()
{
    QFETCH(bool, timesOut);
    QFETCH(std::uint32_t, code);
    TraceCapture Trace;
    PipeRig Rig(3);
    VirtualUsbBus::Faults F;
    F.WriteFailsOnPipe = 3;
    if (timesOut)
        Rig.Bus.SetPipeStalled(Dock, 3, true);
    else
        Rig.Bus.SetFaults(Dock, F);
    QVERIFY(Rig.Pipe.Open());
    const QByteArray Sent = Pattern(150);
    QCOMPARE(Rig.Pipe.SendData(Sent, 150), 150);

    QVERIFY(!Rig.Pipe.Pump());

    QCOMPARE(Rig.Errors, ErrorList{qMakePair(3, int(code))});
    QCOMPARE(
        Trace.Lines(),
        QStringList({
            QStringLiteral("TUSBPipe.FWriteUSBDeviceFile Windows.WriteFile **ERROR** - Pipe=3, Length=64, Error #%1, ")
                    .arg(code)
                + ErrorText(code),
            PumpingError(3, code),
        }));
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 150);
    QVERIFY(!Rig.Pipe.Pump());  // and again: still nothing lost
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 150);
    QCOMPARE(Rig.Errors.size(), 2);
    QVERIFY(Rig.Bus.Written(Dock, 3).isEmpty());

    if (timesOut)
        Rig.Bus.SetPipeStalled(Dock, 3, false);
    else
        Rig.Bus.SetFaults(Dock, {});
    QVERIFY(Rig.Pipe.Pump());
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 86);
    QVERIFY(Rig.Pipe.Pump());
    QVERIFY(Rig.Pipe.Pump());
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 0);
    QCOMPARE(Rig.WriteSizes(), QList<int>({64, 64, 22}));
    QCOMPARE(Rig.Bus.Written(Dock, 3), Sent);
}

void TestUsbPipe::closedPipe_data()
{
    QTest::addColumn<int>("pipe");
    QTest::addColumn<QStringList>("trace");
    QTest::addColumn<int>("errors");
    const std::uint32_t Code = kv5usb::USB_ERROR_INVALID_HANDLE;
    QTest::newRow("SendData on a closed output pipe")
        << 0 << QStringList{PumpingError(0, Code), "TUSBPipe.SendData **ERROR** - Pipe 0 not open!"} << 1;
    QTest::newRow("poll of a closed input pipe")
        << 1
        << QStringList{PumpingError(1, Code), "TUSBPipe.RecvData **ERROR** - Pipe 1 not open!", PumpingError(1, Code),
                       "TUSBPipe.PullData **ERROR** - Pipe=1, RecvData=-1"}
        << 2;
}

void TestUsbPipe::closedPipe()
{
    QFETCH(int, pipe);
    QFETCH(QStringList, trace);
    QFETCH(int, errors);
    TraceCapture Trace;
    PipeRig Rig(pipe);
    kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_HANDLE);

    if (pipe == 0) {
        QCOMPARE(Rig.Pipe.SendData(Pattern(10), 10), -1);
        QCOMPARE(Rig.Pipe.OutputBufferCount(), 0);
    } else {
        Rig.Bus.DeviceSend(Dock, 1, Pattern(10));
        Rig.Pipe.Pump();
        QCOMPARE(Rig.Bus.Pending(Dock, 1), 10);
        QVERIFY(Rig.DataCounts.isEmpty());
    }
    QCOMPARE(Rig.Errors, ErrorList(errors, qMakePair(pipe, int(kv5usb::USB_ERROR_INVALID_HANDLE))));
    QCOMPARE(Trace.Lines(), trace);
}

// Closing keeps what the pipe holds; opened again, it goes on where it stopped.
void TestUsbPipe::closeKeepsBuffers()
{
    {
        PipeRig In(1);
        QVERIFY(In.Pipe.Open());
        In.Bus.DeviceSend(Dock, 1, Pattern(10));
        In.Pipe.Pump();
        In.Pipe.Close();
        QVERIFY(!In.Pipe.IsOpen());
        QCOMPARE(In.Bus.OpenPipeCount(Dock), 0);
        QCOMPARE(In.Pipe.InputBufferCount(), 10);
        QByteArray Taken;
        In.Pipe.GetData(Taken);
        QCOMPARE(Taken, Pattern(10));
        QVERIFY(In.Pipe.Open());
        In.Pipe.Close();
        In.Pipe.Close();  // a second close does nothing
        QCOMPARE(In.Bus.OpenPipeCount(Dock), 0);
    }
    {
        PipeRig Out(0);
        QVERIFY(Out.Pipe.Open());
        QCOMPARE(Out.Pipe.SendData(Pattern(100), 100), 100);
        Out.Pipe.Pump();
        Out.Pipe.Close();
        QCOMPARE(Out.Pipe.OutputBufferCount(), 36);
        QVERIFY(Out.Pipe.Open());
        Out.Pipe.Pump();
        QCOMPARE(Out.Bus.Written(Dock, 0), Pattern(100));
    }
}

void TestUsbPipe::sendDataEndsWhenPipeClosedWhileWaiting_data()
{
    QTest::addColumn<bool>("fromOtherThread");
    QTest::newRow("closed by a handler on the GUI thread") << false;
    QTest::newRow("closed by the polling thread") << true;
}

// The slot never drains once the pipe is closed (a disconnect, the dock
// unplugged); the waiting send gives up like a send on a closed pipe.
void TestUsbPipe::sendDataEndsWhenPipeClosedWhileWaiting()
{
    QFETCH(bool, fromOtherThread);
    TraceCapture Trace;
    PipeRig Rig(0);
    QVERIFY(Rig.Pipe.Open());
    QCOMPARE(Rig.Pipe.SendData(Pattern(150), 150), 150);

    auto OneRoundThenClose = [&Rig] {
        Rig.Pipe.Pump();
        Rig.Pipe.Close();
    };
    std::thread Polling;
    if (fromOtherThread) {
        Polling = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            OneRoundThenClose();
        });
    } else {
        QTimer::singleShot(10, this, OneRoundThenClose);
    }

    kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_HANDLE);
    const int Result = Rig.Pipe.SendData(Pattern(10, 9), 10);
    if (Polling.joinable())
        Polling.join();

    QCOMPARE(Result, -1);
    QCOMPARE(Rig.Errors, ErrorList{qMakePair(0, int(kv5usb::USB_ERROR_INVALID_HANDLE))});
    QCOMPARE(Trace.Lines(),
             QStringList({PumpingError(0, kv5usb::USB_ERROR_INVALID_HANDLE),
                          "TUSBPipe.SendData **ERROR** - Pipe 0 not open!"}));
    // The first send's rest stays in the slot; the second was not queued.
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 86);
    QCOMPARE(Rig.Bus.Written(Dock, 0), Pattern(150).left(64));
}

void TestUsbPipe::pushDataWithoutProgress_data()
{
    QTest::addColumn<int>("maxPacket");
    QTest::addColumn<int>("shortWrite");  // bytes one write moves at most; -1: all
    QTest::addColumn<int>("sent");
    QTest::addColumn<QList<int>>("writes");
    QTest::addColumn<QString>("trace");
    const QString Stalled = QStringLiteral("TUSBPipe.PushData **ERROR** - Pipe=0, nothing written, Sent/Count=0/20");
    QTest::newRow("writes succeed but move nothing") << 64 << 0 << 0 << QList<int>{} << Stalled;
    QTest::newRow("wMaxPacketSize 0") << 0 << -1 << 0 << QList<int>{} << Stalled;
    QTest::newRow("short writes are resumed") << 64 << 5 << 20 << QList<int>{5, 5, 5, 5} << QString();
}

// A write that reports success without moving a byte ends the transfer
// instead of being retried for ever. Through the slot, what no write moved
// stays there until it is given up on.
void TestUsbPipe::pushDataWithoutProgress()
{
    QFETCH(int, maxPacket);
    QFETCH(int, shortWrite);
    QFETCH(int, sent);
    QFETCH(QList<int>, writes);
    QFETCH(QString, trace);
    TraceCapture Trace;
    PipeRig Rig(0, maxPacket);
    if (shortWrite >= 0) {
        VirtualUsbBus::Faults F;
        F.ShortWritePipe = 0;
        F.ShortWriteBytes = shortWrite;
        Rig.Bus.SetFaults(Dock, F);
    }
    QVERIFY(Rig.Pipe.Open());

    QCOMPARE(Rig.Pipe.PushData(Pattern(20), 20), sent);
    QCOMPARE(Rig.WriteSizes(), writes);
    QCOMPARE(Trace.Lines(), trace.isEmpty() ? QStringList() : QStringList{trace});
    QVERIFY(Rig.Errors.isEmpty());

    Rig.ClearWrites();
    QCOMPARE(Rig.Pipe.SendData(Pattern(20, 3), 20), 20);
    Rig.Pipe.Pump();
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 20 - sent);
    QCOMPARE(Rig.Bus.Written(Dock, 0), Pattern(20).left(sent) + Pattern(20, 3).left(sent));
    if (sent == 20)
        return;
    Rig.Pipe.Pump();
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 20);

    // Given up on, the bytes are dropped by the next round, unwritten.
    Rig.Pipe.DiscardOutput();
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 20);
    QVERIFY(Rig.Pipe.Pump());
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 0);
    QCOMPARE(Trace.Lines().last(), QStringLiteral("TUSBPipe.Pump - Pipe=0, 20 queued bytes discarded"));
    QVERIFY(Rig.WriteSizes().isEmpty());
    QVERIFY(Rig.Bus.Written(Dock, 0).isEmpty());

    // The next send goes out whole once the device takes writes.
    Rig.Bus.SetFaults(Dock, {});
    QCOMPARE(Rig.Pipe.SendData(Pattern(20, 4), 20), 20);
    if (maxPacket > 0) {
        Rig.Pipe.Pump();
        QCOMPARE(Rig.Bus.Written(Dock, 0), Pattern(20, 4));
    }
}

void TestUsbPipe::driverExceptions_data()
{
    QTest::addColumn<int>("pipe");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<int>("queuedAfter");  // a write that raised failed: its bytes stay queued
    QTest::newRow("read raises")
        << 1 << "TUSBPipe.FReadUSBDevFile Windows.ReadFile **ERROR** - Pipe=1, Length=64, EXCEPTION - driver fault"
        << 0;
    QTest::newRow("write raises")
        << 0 << "TUSBPipe.FWriteUSBDeviceFile Windows.WriteFile **ERROR** - Pipe=0, Length=10EXCEPTION driver fault"
        << 10;
}

void TestUsbPipe::driverExceptions()
{
    QFETCH(int, pipe);
    QFETCH(QString, trace);
    QFETCH(int, queuedAfter);
    TraceCapture Trace;
    PipeRig Rig(pipe);
    QVERIFY(Rig.Pipe.Open());
    if (pipe == 0)
        QCOMPARE(Rig.Pipe.SendData(Pattern(10), 10), 10);
    Rig.Bus.ThrowOnTransfer = true;
    kv5usb::SetLastUsbError(kv5usb::USB_ERROR_SUCCESS);

    Rig.Pipe.Pump();

    QVERIFY(!Rig.Errors.isEmpty());
    QCOMPARE(Trace.Lines().value(0), trace);
    QCOMPARE(Rig.Pipe.InputBufferCount(), 0);
    QCOMPARE(Rig.Pipe.OutputBufferCount(), queuedAfter);

    // Once the driver behaves, what stayed queued goes out as it was.
    Rig.Bus.ThrowOnTransfer = false;
    Rig.Pipe.Pump();
    QCOMPARE(Rig.Pipe.OutputBufferCount(), 0);
    QCOMPARE(Rig.Bus.Written(Dock, pipe), pipe == 0 ? Pattern(10) : QByteArray());
}

// The device's blocks (transfers) come out of GetBlocks as it sent them,
// whatever number of polls collected them; a block still arriving stays.
void TestUsbPipe::blocksAsTheDeviceSentThem()
{
    PipeRig Rig(1, 8);
    QVERIFY(Rig.Pipe.Open());
    Rig.Bus.DeviceSendTransfer(Dock, 1, "AB");
    Rig.Bus.DeviceSendTransfer(Dock, 1, Pattern(16));  // whole packets: ends with a zero-length packet
    Rig.Bus.DeviceSendTransfer(Dock, 1, Pattern(100, 1));
    QVERIFY(Rig.Pipe.Pump());
    // "AB", two packets of 16 and the zero-length packet, which ends the poll.
    QCOMPARE(Rig.Pipe.InputBufferCount(), 18);
    QList<QByteArray> Blocks;
    Rig.Pipe.GetBlocks(Blocks);
    QCOMPARE(Blocks, (QList<QByteArray>{"AB", Pattern(16)}));
    QCOMPARE(Rig.Pipe.InputBufferCount(), 0);

    QVERIFY(Rig.Pipe.Pump());  // eleven packets of the 100 bytes: the block is still arriving
    Rig.Pipe.GetBlocks(Blocks);
    QVERIFY(Blocks.isEmpty());
    QCOMPARE(Rig.Pipe.InputBufferCount(), 88);
    QVERIFY(Rig.Pipe.Pump());
    Rig.Pipe.GetBlocks(Blocks);
    QCOMPARE(Blocks, QList<QByteArray>{Pattern(100, 1)});
    QCOMPARE(Rig.Pipe.InputBufferCount(), 0);
    QVERIFY(!Rig.Pipe.Pump());  // nothing more

    // Bytes queued as a stream end where a read finds nothing more.
    Rig.Bus.DeviceSend(Dock, 1, "xyz");
    Rig.Pipe.Pump();
    Rig.Pipe.GetBlocks(Blocks);
    QCOMPARE(Blocks, QList<QByteArray>{"xyz"});
    // GetData takes everything, open block or not.
    Rig.Bus.DeviceSendTransfer(Dock, 1, Pattern(8));
    Rig.Pipe.Pump();
    QByteArray Data;
    Rig.Pipe.GetData(Data);
    QCOMPARE(Data, Pattern(8));
}

QTEST_GUILESS_MAIN(TestUsbPipe)
#include "test_usb_pipe.moc"
