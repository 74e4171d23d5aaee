// TUSBDevice and its polling thread against the virtual bus. The test thread
// is the GUI thread; the device's own thread polls the pipes.
#include "usb/TUSBDevice.h"

#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "testing/RecordingMessageSink.h"
#include "testing/TraceCapture.h"
#include "testing/UsbTestDevices.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBPipe.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using kv5usb::VirtualUsbBus;

namespace {

const QByteArray Gone =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0099#{d9a037fa-4214-4a73-8055-cd99eded50d})");

const QString Disconnecting = QStringLiteral("TUSBDevice.ThreadCall ***DISCONNECTING!***");

// Bound of the waits for the polling thread. It only keeps a broken build from
// hanging; nothing here depends on how fast the thread is.
constexpr int Patience = 60000;

// One interface with Count bulk endpoints, alternately OUT and IN.
QByteArray Descriptors(int Count)
{
    return BulkInterfaceDescriptors(Count, 64, 1);
}

QByteArray Pattern(int Size, int Seed = 0)
{
    QByteArray Bytes(Size, Qt::Uninitialized);
    for (int i = 0; i < Size; ++i)
        Bytes[i] = char((i * 13 + Seed) & 0xFF);
    return Bytes;
}

bool OnGuiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Sleeps without serving any event until Condition holds (or patience runs out).
template <typename Condition>
bool SleepUntil(Condition Holds)
{
    for (int Ms = 0; Ms < Patience && !Holds(); ++Ms)
        QThread::msleep(1);
    return Holds();
}

// A bus with docks plugged in, a device on it, and everything the device
// raises recorded. Like the dock component, the pipe-data handler takes what
// the pipe collected.
struct DeviceRig {
    struct DataEvent {
        QString Kind;  // "debug" or "data"
        QObject* Sender;
        int Pipe;
        int Count;
        bool OnGui;
    };
    struct OpenError {
        int Pipe;
        int Error;
        QByteArray Path;
        bool OnGui;
    };

    TraceCapture Trace;
    VirtualUsbBus Bus;
    platform::RecordingMessageSink Messages;
    std::unique_ptr<TUSBDevice> Device;

    QList<DataEvent> DataEvents;
    std::map<int, QByteArray> Received;  // by pipe, what the handler took
    QList<QPair<int, int>> PipeErrors;
    QList<OpenError> OpenErrors;
    int Removed = 0;
    bool EventsOnGui = true;
    bool TakeData = true;
    std::function<void(int Pipe)> InDataHandler;  // extra work inside OnPipeData

    DeviceRig()
    {
        kv5usb::UseUsbDriver(&Bus);
        Bus.Plug(VeltronaKV5InterfaceGuid, Dock1);
        Bus.Plug(VeltronaKV5InterfaceGuid, Dock2);
        Device = std::make_unique<TUSBDevice>();
        TUSBDevice* D = Device.get();
        QObject::connect(D, &TUSBDevice::DebugOnPipeData, D, [this](QObject* Sender, int Pipe, int Count) {
            DataEvents << DataEvent{QStringLiteral("debug"), Sender, Pipe, Count, OnGuiThread()};
        });
        QObject::connect(D, &TUSBDevice::OnPipeData, D, [this](QObject* Sender, int Pipe, int Count) {
            DataEvents << DataEvent{QStringLiteral("data"), Sender, Pipe, Count, OnGuiThread()};
            if (TakeData) {
                QByteArray Data;
                Device->Pipes(Pipe)->GetData(Data);
                Received[Pipe] += Data;
            }
            if (InDataHandler)
                InDataHandler(Pipe);
        });
        QObject::connect(D, &TUSBDevice::OnPipeError, D, [this](QObject* Sender, int Pipe, int Error) {
            EventsOnGui = EventsOnGui && OnGuiThread() && Sender == Device.get();
            PipeErrors << qMakePair(Pipe, Error);
        });
        QObject::connect(D, &TUSBDevice::OnOpenPipeError, D,
                         [this](QObject* Sender, int Pipe, int Error, const QByteArray& Path) {
                             EventsOnGui = EventsOnGui && Sender == Device.get();
                             OpenErrors << OpenError{Pipe, Error, Path, OnGuiThread()};
                         });
        QObject::connect(D, &TUSBDevice::OnDeviceRemoved, D, [this](QObject* Sender) {
            EventsOnGui = EventsOnGui && OnGuiThread() && Sender == Device.get();
            ++Removed;
        });
    }

    ~DeviceRig()
    {
        Device.reset();
        kv5usb::UseUsbDriver(nullptr);
    }

    // Chooses Dock1 and connects it; Polling clears Halted.
    bool Open(bool Polling, bool WindowsMsgs)
    {
        Device->SetDeviceType(tpVeltronaKV5);
        Device->SetUseWindowsMsgs(WindowsMsgs);
        Device->SetDeviceName(Dock1);
        if (!Device->Connect())
            return false;
        Device->SetHalted(!Polling);
        return true;
    }

    bool AllPipesClosed() const
    {
        for (int i = 0; i < Device->PipeCount(); ++i) {
            if (Device->Pipes(i)->IsOpen())
                return false;
        }
        return true;
    }

    // The flags once the polling thread has completed a disconnect.
    bool Disconnected() const { return !Device->IsConnected() && Device->Halted() && !Device->Disconnecting(); }
};

}  // namespace

class TestUsbDevice : public QObject {
    Q_OBJECT

private slots:
    void newDevice();
    void deviceTypeBuildsList_data();
    void deviceTypeBuildsList();
    void updateDeviceList();
    void receiveBufferSize_data();
    void receiveBufferSize();
    void setDeviceNameMakesPipes();
    void setDeviceNameRefused_data();
    void setDeviceNameRefused();
    void connectOpensPipesHalted();
    void connectRefused_data();
    void connectRefused();
    void connectWithPipeThatWillNotOpen();
    void pipeDataReachesGuiThread_data();
    void pipeDataReachesGuiThread();
    void disconnect_data();
    void disconnect();
    void sendDataEndsOnDisconnect();
    void setDeviceNameWhileConnected();
    void pipesReplacedWhileSendDataWaits();
    void unplugWhilePolling_data();
    void unplugWhilePolling();
    void pipeErrorOutcome_data();
    void pipeErrorOutcome();
    void callsFromBlockingHandler_data();
    void callsFromBlockingHandler();
    void destructionDuringBlockingHandOver_data();
    void destructionDuringBlockingHandOver();
    void dataFlowsThroughConnectDisconnectUnplug_data();
    void dataFlowsThroughConnectDisconnectUnplug();
    void destroyedWhileCallWaits_data();
    void destroyedWhileCallWaits();
    void newConnectionStartsClean();
    void idleLinkWaitsInsteadOfPolling();
};

void TestUsbDevice::newDevice()
{
    DeviceRig Rig;
    TUSBDevice& D = *Rig.Device;
    QCOMPARE(D.ReceiveBufferSize(), szAuto);
    QVERIFY(!D.IsConnected());
    QVERIFY(!D.Halted());
    QVERIFY(!D.Disconnecting());
    QCOMPARE(D.PipeCount(), 0);
    QCOMPARE(D.Pipes(0), nullptr);
    QVERIFY(D.DeviceList().isEmpty());
    QVERIFY(D.DeviceName().isEmpty());
    QCOMPARE(D.DeviceType(), tpArdentrix);
    QVERIFY(!D.UseWindowsMsgs());
    QCOMPARE(D.Handle(), &D);
    // The published properties are reachable through the meta-object too.
    QCOMPARE(D.property("IsConnected").toBool(), false);
    QCOMPARE(D.property("ReceiveBufferSize").value<TPacketSize>(), szAuto);
}

void TestUsbDevice::deviceTypeBuildsList_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("plugZrt");
    QTest::addColumn<QStringList>("list");
    const QString D1 = QString::fromLatin1(Dock1);
    const QString D2 = QString::fromLatin1(Dock2);
    QTest::newRow("tpVeltronaKV5 with two docks") << int(tpVeltronaKV5) << false << QStringList{D1, D2};
    QTest::newRow("tpZRT with none plugged") << int(tpZRT) << false << QStringList{};
    QTest::newRow("ordinal 9 takes the tpZRT GUID") << 9 << true << QStringList{QString::fromLatin1(ZrtUnit)};
}

void TestUsbDevice::deviceTypeBuildsList()
{
    QFETCH(int, type);
    QFETCH(bool, plugZrt);
    QFETCH(QStringList, list);
    DeviceRig Rig;
    if (plugZrt)
        Rig.Bus.Plug(ZRTInterfaceGuid, ZrtUnit);
    Rig.Device->SetDeviceType(tpVeltronaKV5);
    QCOMPARE(Rig.Device->DeviceList().size(), 2);

    Rig.Device->SetDeviceType(static_cast<TDeviceType>(type));
    QCOMPARE(int(Rig.Device->DeviceType()), type);
    QCOMPARE(Rig.Device->DeviceList(), list);
}

void TestUsbDevice::updateDeviceList()
{
    DeviceRig Rig;
    Rig.Device->SetDeviceType(tpVeltronaKV5);
    QStringList Copy = Rig.Device->DeviceList();
    Copy.clear();  // a copy: the device's list stays
    QCOMPARE(Rig.Device->DeviceList().size(), 2);

    Rig.Bus.Plug(VeltronaKV5InterfaceGuid, Dock3);
    QCOMPARE(Rig.Device->DeviceList().size(), 2);
    QVERIFY(Rig.Device->UpdateDeviceList());
    QCOMPARE(Rig.Device->DeviceList(),
             QStringList({QString::fromLatin1(Dock1), QString::fromLatin1(Dock2), QString::fromLatin1(Dock3)}));

    VirtualUsbBus::Faults F;
    F.EnumerationFails = true;
    Rig.Bus.SetFaults(Dock2, F);
    QVERIFY(!Rig.Device->UpdateDeviceList());
    QVERIFY(Rig.Device->DeviceList().isEmpty());
}

void TestUsbDevice::receiveBufferSize_data()
{
    QTest::addColumn<QList<int>>("set");
    QTest::addColumn<int>("readBack");
    QTest::addColumn<int>("pipeReceiveSize");
    QTest::newRow("sz512") << QList<int>{sz512} << int(sz512) << 512;
    QTest::newRow("szAuto after sz1024: wMaxPacketSize") << QList<int>{sz1024, szAuto} << int(szAuto) << 64;
    QTest::newRow("ordinal 6 leaves the value") << QList<int>{sz128, 6} << int(sz128) << 128;
}

void TestUsbDevice::receiveBufferSize()
{
    QFETCH(QList<int>, set);
    QFETCH(int, readBack);
    QFETCH(int, pipeReceiveSize);
    DeviceRig Rig;
    Rig.Device->SetDeviceName(Dock1);
    QCOMPARE(Rig.Device->Pipes(0)->ReceiveSize(), 8);  // a new device's count

    for (int Value : set)
        Rig.Device->SetReceiveBufferSize(static_cast<TPacketSize>(Value));
    QCOMPARE(int(Rig.Device->ReceiveBufferSize()), readBack);
    for (int i = 0; i < Rig.Device->PipeCount(); ++i)
        QCOMPARE(Rig.Device->Pipes(i)->ReceiveSize(), pipeReceiveSize);

    // Pipes made later take the size as well.
    Rig.Device->SetDeviceName(Dock2);
    QCOMPARE(Rig.Device->Pipes(3)->ReceiveSize(), pipeReceiveSize);
}

void TestUsbDevice::setDeviceNameMakesPipes()
{
    DeviceRig Rig;
    Rig.Device->SetDeviceName(Dock1);
    QCOMPARE(Rig.Device->DeviceName(), Dock1);
    QCOMPARE(Rig.Device->PipeCount(), 4);
    QCOMPARE(Rig.Device->Pipes(4), nullptr);
    const QList<bool> Inputs{false, true, true, false};
    for (int i = 0; i < 4; ++i) {
        TUSBPipe* Pipe = Rig.Device->Pipes(i);
        QVERIFY(Pipe != nullptr);
        QCOMPARE(Pipe->PipeNumber(), i);
        QCOMPARE(Pipe->DeviceName(), Dock1);
        QCOMPARE(Pipe->IsInput(), Inputs[i]);
        QCOMPARE(Pipe->MaxPacketSize(), 64);
        QVERIFY(!Pipe->IsOpen());
        QCOMPARE(Pipe->parent(), Rig.Device.get());
    }

    // Seven endpoints are the most that make pipes.
    Rig.Bus.Plug(VeltronaKV5InterfaceGuid, Dock3, Descriptors(7));
    Rig.Device->SetDeviceName(Dock3);
    QCOMPARE(Rig.Device->PipeCount(), 7);
    QCOMPARE(Rig.Device->Pipes(6)->PipeNumber(), 6);
    QCOMPARE(Rig.Device->Pipes(6)->DeviceName(), Dock3);
    QVERIFY(Rig.Messages.Messages().isEmpty());
}

void TestUsbDevice::setDeviceNameRefused_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("descriptors");
    QTest::addColumn<bool>("ioControlFails");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("path no longer present")
        << Gone << QByteArray() << false << QStringList{"Failed to open device", "Device Info not found!"};
    QTest::newRow("descriptor request fails")
        << Dock3 << VirtualUsbBus::DefaultDescriptors() << true << QStringList{"Device Info not found!"};
    QTest::newRow("8 endpoints") << Dock3 << Descriptors(8) << false << QStringList{"Error too many pipes!"};
}

// The earlier device's pipes stay, and stay usable.
void TestUsbDevice::setDeviceNameRefused()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, descriptors);
    QFETCH(bool, ioControlFails);
    QFETCH(QStringList, messages);
    DeviceRig Rig;
    if (!descriptors.isEmpty())
        Rig.Bus.Plug(VeltronaKV5InterfaceGuid, path, descriptors);
    if (ioControlFails) {
        VirtualUsbBus::Faults F;
        F.IoControlFails = true;
        Rig.Bus.SetFaults(path, F);
    }
    Rig.Device->SetDeviceName(Dock1);

    Rig.Device->SetDeviceName(path);
    QCOMPARE(Rig.Messages.Messages(), messages);
    QCOMPARE(Rig.Device->DeviceName(), path);
    QCOMPARE(Rig.Device->PipeCount(), 4);
    QCOMPARE(Rig.Device->Pipes(0)->DeviceName(), Dock1);

    QVERIFY(Rig.Device->Connect());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 4);
}

void TestUsbDevice::connectOpensPipesHalted()
{
    DeviceRig Rig;
    Rig.Device->SetUseWindowsMsgs(true);
    Rig.Device->SetDeviceName(Dock1);
    Rig.Bus.DeviceSend(Dock1, 2, "EVT1");

    // Queued now, this runs inside Connect, which lets the GUI run its pending
    // events once the pipes are open and before it settles.
    struct {
        bool Ran = false;
        bool Connected = true;
        bool Halted = false;
        int OpenPipes = 0;
    } During;
    QMetaObject::invokeMethod(
        this,
        [&] {
            During.Ran = true;
            During.Connected = Rig.Device->IsConnected();
            During.Halted = Rig.Device->Halted();
            During.OpenPipes = Rig.Bus.OpenPipeCount(Dock1);
        },
        Qt::QueuedConnection);

    QVERIFY(Rig.Device->Connect());
    QVERIFY(During.Ran);
    QVERIFY(!During.Connected);
    QVERIFY(During.Halted);
    QCOMPARE(During.OpenPipes, 4);
    QVERIFY(Rig.Device->IsConnected());
    QVERIFY(Rig.Device->Halted());
    QVERIFY(Rig.Messages.Messages().isEmpty());

    // Halted: nothing is read.
    QTest::qWait(100);
    QCOMPARE(Rig.Bus.Pending(Dock1, 2), 4);
    QVERIFY(Rig.DataEvents.isEmpty());

    Rig.Device->SetHalted(false);
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("EVT1"), Patience);
}

void TestUsbDevice::connectRefused_data()
{
    QTest::addColumn<bool>("connectedBefore");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("message");
    QTest::newRow("already connected") << true << true << "USBDevice already Connected!";
    QTest::newRow("no pipes") << false << false << "Device has no pipes!";
}

void TestUsbDevice::connectRefused()
{
    QFETCH(bool, connectedBefore);
    QFETCH(bool, result);
    QFETCH(QString, message);
    DeviceRig Rig;
    if (connectedBefore)
        QVERIFY(Rig.Open(false, true));

    QCOMPARE(Rig.Device->Connect(), result);
    QCOMPARE(Rig.Messages.Messages(), QStringList{message});
    QCOMPARE(Rig.Device->IsConnected(), connectedBefore);
    QCOMPARE(Rig.Device->Halted(), connectedBefore);
}

void TestUsbDevice::connectWithPipeThatWillNotOpen()
{
    DeviceRig Rig;
    VirtualUsbBus::Faults F;
    F.PipeOpenFails = 2;
    Rig.Bus.SetFaults(Dock1, F);
    Rig.Device->SetDeviceName(Dock1);

    QVERIFY(!Rig.Device->Connect());
    QCOMPARE(Rig.OpenErrors.size(), 1);
    QCOMPARE(Rig.OpenErrors[0].Pipe, 2);
    QCOMPARE(Rig.OpenErrors[0].Error, int(kv5usb::USB_ERROR_ACCESS_DENIED));
    QCOMPARE(Rig.OpenErrors[0].Path, Dock1 + "\\\\PIPE02");
    QVERIFY(Rig.OpenErrors[0].OnGui);
    QVERIFY(Rig.EventsOnGui);
    QVERIFY(!Rig.Device->IsConnected());
    QVERIFY(Rig.Device->Halted());
    QCOMPARE(Rig.Device->Pipes(0)->IsOpen(), true);
    QCOMPARE(Rig.Device->Pipes(1)->IsOpen(), true);
    QCOMPARE(Rig.Device->Pipes(2)->IsOpen(), false);
    QCOMPARE(Rig.Device->Pipes(3)->IsOpen(), true);
    QCOMPARE(Rig.Trace.Count(QStringLiteral("TUSBPipe.OpenAction **ERROR** - FAILED TO OPEN Pipe 2")), 1);
    QVERIFY(Rig.Messages.Messages().isEmpty());

    // The retry opens only the pipe that is still closed: the others keep
    // their files (four open in all, not seven).
    Rig.Bus.SetFaults(Dock1, {});
    QVERIFY(Rig.Device->Connect());
    QCOMPARE(Rig.OpenErrors.size(), 1);
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 4);
    QVERIFY(Rig.Device->IsConnected());
}

void TestUsbDevice::pipeDataReachesGuiThread_data()
{
    QTest::addColumn<bool>("windowsMsgs");
    QTest::newRow("posted notification") << true;
    QTest::newRow("blocking hand-over") << false;
}

void TestUsbDevice::pipeDataReachesGuiThread()
{
    QFETCH(bool, windowsMsgs);
    DeviceRig Rig;
    // Inside the first handler: more data for pipe 1, which the polling thread
    // reads in its next round. In the blocking mode it is waiting for this
    // handler, so the data stays on the bus meanwhile.
    int PendingDuringHandler = -1;
    Rig.InDataHandler = [&](int) {
        if (PendingDuringHandler >= 0)
            return;
        Rig.Bus.DeviceSend(Dock1, 1, "x");
        QThread::msleep(30);
        PendingDuringHandler = int(Rig.Bus.Pending(Dock1, 1));
    };
    QVERIFY(Rig.Open(true, windowsMsgs));

    Rig.Bus.DeviceSend(Dock1, 2, "ACK");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("ACK"), Patience);

    QVERIFY(Rig.DataEvents.size() >= 2);
    const DeviceRig::DataEvent& Debug = Rig.DataEvents[0];
    const DeviceRig::DataEvent& Data = Rig.DataEvents[1];
    QCOMPARE(Debug.Kind, QStringLiteral("debug"));
    QCOMPARE(Data.Kind, QStringLiteral("data"));
    for (const DeviceRig::DataEvent& E : {Debug, Data}) {
        QCOMPARE(E.Sender, Rig.Device.get());
        QCOMPARE(E.Pipe, 2);
        QCOMPARE(E.Count, 3);
        QVERIFY(E.OnGui);
    }
    if (!windowsMsgs)
        QCOMPARE(PendingDuringHandler, 1);
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[1], QByteArray("x"), Patience);
}

void TestUsbDevice::disconnect_data()
{
    QTest::addColumn<bool>("polling");
    QTest::addColumn<bool>("windowsMsgs");
    QTest::newRow("polling, posted notifications") << true << true;
    QTest::newRow("polling, blocking hand-overs") << true << false;
    QTest::newRow("connected and halted") << false << true;
}

// Disconnect returns once the polling thread has started closing the pipes;
// the thread then completes the close.
void TestUsbDevice::disconnect()
{
    QFETCH(bool, polling);
    QFETCH(bool, windowsMsgs);
    DeviceRig Rig;
    QVERIFY(Rig.Open(polling, windowsMsgs));
    if (polling) {
        Rig.Bus.DeviceSend(Dock1, 2, "EVT7");
        QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("EVT7"), Patience);
    }

    Rig.Device->Disconnect();
    QVERIFY(!Rig.Device->IsConnected());
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
    QVERIFY(Rig.AllPipesClosed());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);
    QCOMPARE(Rig.Trace.Count(Disconnecting), 1);

    // Nothing more to do for a second call; the device connects again.
    Rig.Device->Disconnect();
    QCOMPARE(Rig.Trace.Count(Disconnecting), 1);
    QVERIFY(Rig.Device->Connect());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 4);
    QVERIFY(Rig.Messages.Messages().isEmpty());
    QCOMPARE(Rig.Removed, 0);
}

// A send waiting for a slot that will never drain (the device is halted) ends
// when a disconnect closes the pipe under it.
void TestUsbDevice::sendDataEndsOnDisconnect()
{
    DeviceRig Rig;
    QVERIFY(Rig.Open(false, true));
    TUSBPipe* Out = Rig.Device->Pipes(0);
    QCOMPARE(Out->SendData(Pattern(150), 150), 150);

    QTimer::singleShot(20, Rig.Device.get(), [&] { Rig.Device->Disconnect(); });
    QCOMPARE(Out->SendData(Pattern(10), 10), -1);
    QVERIFY(!Rig.Device->IsConnected());
    QCOMPARE(Rig.Trace.Count(QStringLiteral("TUSBPipe.SendData **ERROR** - Pipe 0 not open!")), 1);
    // The device is still there: no removal.
    QCOMPARE(Rig.Removed, 0);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
}

void TestUsbDevice::setDeviceNameWhileConnected()
{
    DeviceRig Rig;
    QVERIFY(Rig.Open(true, true));
    Rig.Bus.DeviceSend(Dock1, 1, "data");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[1], QByteArray("data"), Patience);

    Rig.Device->SetDeviceName(Dock2);
    QVERIFY(!Rig.Device->IsConnected());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);
    QCOMPARE(Rig.Trace.Count(Disconnecting), 1);
    QCOMPARE(Rig.Device->PipeCount(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(Rig.Device->Pipes(i)->DeviceName(), Dock2);
    QVERIFY(Rig.AllPipesClosed());

    QVERIFY(Rig.Device->Connect());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock2), 4);
}

// A handler that runs while SendData waits for the slot (the user picks
// another device, say) replaces the pipes; the waiting pipe stays alive until
// its SendData has returned.
void TestUsbDevice::pipesReplacedWhileSendDataWaits()
{
    DeviceRig Rig;
    QVERIFY(Rig.Open(false, true));
    TUSBPipe* Out = Rig.Device->Pipes(0);
    QCOMPARE(Out->SendData(Pattern(150), 150), 150);

    QTimer::singleShot(20, Rig.Device.get(), [&] { Rig.Device->SetDeviceName(Dock2); });
    QCOMPARE(Out->SendData(Pattern(10), 10), -1);
    QCOMPARE(Rig.Device->PipeCount(), 4);
    QVERIFY(Rig.Device->Pipes(0) != Out);
    QCOMPARE(Rig.Device->Pipes(0)->DeviceName(), Dock2);

    // The retired pipe goes with the next change of pipes.
    Rig.Device->SetDeviceName(Dock1);
    QVERIFY(Rig.Device->Connect());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 4);
}

void TestUsbDevice::unplugWhilePolling_data()
{
    QTest::addColumn<bool>("windowsMsgs");
    QTest::newRow("posted notifications") << true;
    QTest::newRow("blocking hand-overs") << false;
}

void TestUsbDevice::unplugWhilePolling()
{
    QFETCH(bool, windowsMsgs);
    DeviceRig Rig;
    QVERIFY(Rig.Open(true, windowsMsgs));
    Rig.Bus.DeviceSend(Dock1, 2, "EVT1");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("EVT1"), Patience);

    Rig.Bus.Unplug(Dock1);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Removed > 0, Patience);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
    // One failed read reports three times; only the first asks for the disconnect.
    QVERIFY(Rig.Removed <= 3);
    QVERIFY(Rig.EventsOnGui);
    QVERIFY(Rig.AllPipesClosed());
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);
    QCOMPARE(Rig.Device->DeviceList(), QStringList{QString::fromLatin1(Dock2)});
    QCOMPARE(Rig.Trace.Count(Disconnecting), 1);
    QVERIFY(Rig.PipeErrors.isEmpty());
}

void TestUsbDevice::pipeErrorOutcome_data()
{
    QTest::addColumn<bool>("listFails");
    QTest::newRow("device still listed") << false;
    QTest::newRow("device list cannot be built") << true;
}

// A read error on a device that is still there shows only in the trace; when
// the list cannot be built to check, OnPipeError reports it. The device stays
// connected either way.
void TestUsbDevice::pipeErrorOutcome()
{
    QFETCH(bool, listFails);
    DeviceRig Rig;
    QVERIFY(Rig.Open(true, true));
    VirtualUsbBus::Faults F;
    F.ReadFailsOnPipe = 1;
    F.EnumerationFails = listFails;
    Rig.Bus.SetFaults(Dock1, F);

    QTRY_VERIFY_WITH_TIMEOUT(Rig.Trace.Count(QStringLiteral("TUSBPipe.PullData **ERROR** - Pipe=1")) > 0, Patience);
    if (listFails)
        QTRY_VERIFY_WITH_TIMEOUT(!Rig.PipeErrors.isEmpty(), Patience);
    Rig.Bus.SetFaults(Dock1, {});

    if (listFails) {
        QCOMPARE(Rig.PipeErrors.first(), qMakePair(1, int(kv5usb::USB_ERROR_GEN_FAILURE)));
        QVERIFY(Rig.EventsOnGui);
    } else {
        QVERIFY(Rig.PipeErrors.isEmpty());
    }
    QCOMPARE(Rig.Removed, 0);
    QVERIFY(Rig.Device->IsConnected());
    QVERIFY(!Rig.Device->Halted());
    Rig.Bus.DeviceSend(Dock1, 2, "still here");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("still here"), Patience);
}

void TestUsbDevice::callsFromBlockingHandler_data()
{
    QTest::addColumn<bool>("replacePipes");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("SetDeviceName") << true;
}

// The polling thread waits in the hand-over while the handler runs: a
// Disconnect there cannot wait for it, and pipes replaced there must outlive
// the round that still holds them. The request completes once the handler
// has returned.
void TestUsbDevice::callsFromBlockingHandler()
{
    QFETCH(bool, replacePipes);
    DeviceRig Rig;
    bool ConnectedAfterCall = false;
    Rig.InDataHandler = [&](int Pipe) {
        if (Pipe != 2)
            return;
        if (replacePipes)
            Rig.Device->SetDeviceName(Dock2);
        else
            Rig.Device->Disconnect();
        ConnectedAfterCall = Rig.Device->IsConnected();
    };
    QVERIFY(Rig.Open(true, false));

    Rig.Bus.DeviceSend(Dock1, 2, "EVT5");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[2], QByteArray("EVT5"), Patience);
    QCOMPARE(ConnectedAfterCall, !replacePipes);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
    QCOMPARE(Rig.Trace.Count(Disconnecting), 1);
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);

    Rig.InDataHandler = nullptr;
    QVERIFY(Rig.Device->Connect());
    const QByteArray Now = replacePipes ? Dock2 : Dock1;
    QCOMPARE(Rig.Bus.OpenPipeCount(Now), 4);
    Rig.Device->SetHalted(false);
    Rig.Bus.DeviceSend(Now, 1, "next");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[1], QByteArray("next"), Patience);
}

void TestUsbDevice::destructionDuringBlockingHandOver_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("pipe data") << false;
    QTest::newRow("device removed") << true;
}

// The GUI thread serves no event from here on, so the polling thread stays in
// its blocking hand-over until the device is destroyed; destruction must not
// wait for it for ever.
void TestUsbDevice::destructionDuringBlockingHandOver()
{
    QFETCH(bool, unplug);
    DeviceRig Rig;
    QVERIFY(Rig.Open(true, false));
    TUSBDevice* Device = Rig.Device.get();

    if (unplug) {
        Rig.Bus.Unplug(Dock1);
        // Disconnecting is raised just before the removal is handed over.
        QVERIFY(SleepUntil([&] { return Device->Disconnecting(); }));
    } else {
        Rig.Bus.DeviceSend(Dock1, 2, "EVT1");
        QVERIFY(SleepUntil([&] { return Rig.Bus.Pending(Dock1, 2) == 0; }));
        // Pipe 1 is not read again before the hand-over for pipe 2 returns.
        Rig.Bus.DeviceSend(Dock1, 1, "x");
    }
    QThread::msleep(50);
    if (!unplug)
        QCOMPARE(Rig.Bus.Pending(Dock1, 1), 1);
    QVERIFY(Rig.DataEvents.isEmpty());
    QCOMPARE(Rig.Removed, 0);

    Rig.Device.reset();
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);
    // Abandoned, not raised.
    QVERIFY(Rig.DataEvents.isEmpty());
    QCOMPARE(Rig.Removed, 0);
}

void TestUsbDevice::dataFlowsThroughConnectDisconnectUnplug_data()
{
    QTest::addColumn<bool>("windowsMsgs");
    QTest::newRow("posted notifications") << true;
    QTest::newRow("blocking hand-overs") << false;
}

// Data keeps arriving on both input pipes and leaving on both output pipes
// while the device is disconnected and connected again, and finally unplugged.
// Every byte arrives once and in order; under the thread sanitizer this is the
// test of the shared state.
void TestUsbDevice::dataFlowsThroughConnectDisconnectUnplug()
{
    QFETCH(bool, windowsMsgs);
    const double Scale = platform::PacingScale();
    platform::SetPacingScale(0.02);
    auto RestoreScale = qScopeGuard([Scale] { platform::SetPacingScale(Scale); });

    DeviceRig Rig;
    QVERIFY(Rig.Open(true, windowsMsgs));

    std::atomic<bool> Stop{false};
    std::mutex SentLock;
    std::map<int, QByteArray> SentIn;  // by pipe, what the dock sent
    std::thread Dock([&] {
        for (int Piece = 0; !Stop.load(); ++Piece) {
            for (int Pipe : {1, 2}) {
                const QByteArray Bytes = Pattern(1 + (Piece * 37 + Pipe) % 150, Piece + Pipe);
                std::lock_guard Lock(SentLock);
                Rig.Bus.DeviceSend(Dock1, Pipe, Bytes);
                SentIn[Pipe] += Bytes;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    auto StopDock = qScopeGuard([&] {
        Stop = true;
        if (Dock.joinable())
            Dock.join();
    });

    std::map<int, QByteArray> SentOut;
    for (int Cycle = 0; Cycle < 6; ++Cycle) {
        for (int Send = 0; Send < 4; ++Send) {
            for (int Pipe : {0, 3}) {
                const QByteArray Bytes = Pattern(20 + (Cycle * 31 + Send * 17 + Pipe) % 180, Cycle + Send);
                QCOMPARE(Rig.Device->Pipes(Pipe)->SendData(Bytes, int(Bytes.size())), int(Bytes.size()));
                SentOut[Pipe] += Bytes;
            }
        }
        Rig.Device->Disconnect();
        QVERIFY(!Rig.Device->IsConnected());
        // A new connection starts with empty slots and buffers: the rest of a
        // send that the disconnect cut short is not written, and whatever
        // came in before is taken first.
        QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
        for (int Pipe : {0, 3})
            SentOut[Pipe].chop(Rig.Device->Pipes(Pipe)->OutputBufferCount());
        for (int Pipe : {1, 2})
            QTRY_COMPARE_WITH_TIMEOUT(Rig.Device->Pipes(Pipe)->InputBufferCount(), 0, Patience);
        QVERIFY(Rig.Device->Connect());
        Rig.Device->SetHalted(false);
    }

    // Everything queued goes out, everything sent comes in. (The bus's record
    // of what was written is read once nothing more is written.)
    Stop = true;
    Dock.join();
    for (int Pipe : {0, 3}) {
        QTRY_COMPARE_WITH_TIMEOUT(Rig.Device->Pipes(Pipe)->OutputBufferCount(), 0, Patience);
        QCOMPARE(Rig.Bus.Written(Dock1, Pipe), SentOut[Pipe]);
    }
    for (int Pipe : {1, 2})
        QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[Pipe], SentIn[Pipe], Patience);

    // Unplugged while data still flows.
    Stop = false;
    Dock = std::thread([&] {
        while (!Stop.load()) {
            Rig.Bus.DeviceSend(Dock1, 1, Pattern(40));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    QTest::qWait(20);
    Rig.Bus.Unplug(Dock1);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Removed > 0, Patience);
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Disconnected(), Patience);
    QVERIFY(Rig.AllPipesClosed());
    QVERIFY(Rig.EventsOnGui);
    for (const DeviceRig::DataEvent& E : Rig.DataEvents)
        QVERIFY(E.OnGui && E.Sender == Rig.Device.get());
}

void TestUsbDevice::destroyedWhileCallWaits_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("SendData on a full slot") << "SendData";
    QTest::newRow("Connect, settling") << "Connect";
    QTest::newRow("Connect, open error handler") << "OpenError";
    QTest::newRow("Disconnect, blocking hand-over") << "Disconnect";
}

// A handler that runs while a call waits inside the device destroys it (the
// window closing, say): the call returns without touching it again.
void TestUsbDevice::destroyedWhileCallWaits()
{
    QFETCH(QString, call);
    DeviceRig Rig;
    auto Destroy = [&Rig] { Rig.Device.reset(); };
    TUSBDevice* Device = Rig.Device.get();
    if (call == "SendData") {
        QVERIFY(Rig.Open(false, true));  // halted: the slot never drains
        TUSBPipe* Out = Device->Pipes(0);
        QCOMPARE(Out->SendData(Pattern(150), 150), 150);
        QTimer::singleShot(20, this, Destroy);
        QCOMPARE(Out->SendData(Pattern(10), 10), -1);
        QCOMPARE(Rig.Trace.Count(QStringLiteral("TUSBPipe.SendData **ERROR** - Pipe 0 not open!")), 1);
    } else if (call == "Connect") {
        Device->SetDeviceName(Dock1);
        QMetaObject::invokeMethod(this, Destroy, Qt::QueuedConnection);
        QVERIFY(!Device->Connect());
    } else if (call == "OpenError") {
        VirtualUsbBus::Faults F;
        F.PipeOpenFails = 1;
        Rig.Bus.SetFaults(Dock1, F);
        Device->SetDeviceName(Dock1);
        QObject::connect(Device, &TUSBDevice::OnOpenPipeError, this, Destroy);
        QVERIFY(!Device->Connect());
    } else {
        // The polling thread waits in the hand-over of pipe 2's data, so the
        // disconnect cannot complete before the handler has run.
        Rig.InDataHandler = [&](int) { Destroy(); };
        QVERIFY(Rig.Open(true, false));
        Rig.Bus.DeviceSend(Dock1, 2, "EVT1");
        QVERIFY(SleepUntil([&] { return Rig.Bus.Pending(Dock1, 2) == 0; }));
        Device->Disconnect();
    }
    QVERIFY(!Rig.Device);
    QCOMPARE(Rig.Bus.OpenPipeCount(Dock1), 0);
}

// The dock is unplugged while a block is going out and a command waits behind
// it; plugged in again and connected, it gets nothing of either, and the
// input that was not taken before is gone too.
void TestUsbDevice::newConnectionStartsClean()
{
    DeviceRig Rig;
    Rig.TakeData = false;
    QVERIFY(Rig.Open(true, true));
    Rig.Bus.DeviceSend(Dock1, 1, "old input");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Device->Pipes(1)->InputBufferCount(), 9, Patience);

    Rig.Device->SetHalted(true);
    QCOMPARE(Rig.Device->Pipes(0)->SendData(Pattern(150), 150), 150);
    QCOMPARE(Rig.Device->Pipes(3)->SendData("WEE", 3), 3);
    Rig.Bus.Unplug(Dock1);
    Rig.Device->SetHalted(false);  // the first write fails: the device is gone
    QTRY_VERIFY_WITH_TIMEOUT(Rig.Removed > 0 && Rig.Disconnected(), Patience);
    // The failed write kept its bytes: the slot still holds all of them.
    QCOMPARE(Rig.Device->Pipes(0)->OutputBufferCount(), 150);
    QCOMPARE(Rig.Device->Pipes(3)->OutputBufferCount(), 3);

    QVERIFY(Rig.Bus.Plug(VeltronaKV5InterfaceGuid, Dock1));
    QVERIFY(Rig.Device->Connect());
    for (int i = 0; i < Rig.Device->PipeCount(); ++i) {
        QCOMPARE(Rig.Device->Pipes(i)->OutputBufferCount(), 0);
        QCOMPARE(Rig.Device->Pipes(i)->InputBufferCount(), 0);
    }
    Rig.TakeData = true;
    Rig.Device->SetHalted(false);
    Rig.Bus.DeviceSend(Dock1, 1, "new");
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Received[1], QByteArray("new"), Patience);
    QCOMPARE(Rig.Device->Pipes(3)->SendData("TEM", 3), 3);
    QTRY_COMPARE_WITH_TIMEOUT(Rig.Bus.Written(Dock1, 3), QByteArray("TEM"), Patience);
    QCOMPARE(Rig.Bus.Written(Dock1, 0), QByteArray());
}

// With nothing to move, the polling thread waits for the driver or a wake-up
// instead of reading the pipes round after round; data in either direction
// still moves as soon as it is there.
void TestUsbDevice::idleLinkWaitsInsteadOfPolling()
{
    struct CountingBus : VirtualUsbBus {
        bool ReadPipe(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override
        {
            ++Reads;
            return VirtualUsbBus::ReadPipe(File, Data, Length, Read);
        }
        std::atomic<int> Reads{0};
    } Bus;
    kv5usb::UseUsbDriver(&Bus);
    auto Restore = qScopeGuard([] { kv5usb::UseUsbDriver(nullptr); });
    Bus.Plug(VeltronaKV5InterfaceGuid, Dock1);
    QByteArray Received;
    {
        TUSBDevice Device;
        Device.SetUseWindowsMsgs(true);
        QObject::connect(&Device, &TUSBDevice::OnPipeData, &Device, [&](QObject*, int Pipe, int) {
            QByteArray Data;
            Device.Pipes(Pipe)->GetData(Data);
            Received += Data;
        });
        Device.SetDeviceName(Dock1);
        QVERIFY(Device.Connect());
        Device.SetHalted(false);
        Bus.DeviceSend(Dock1, 2, "ACK");
        QTRY_COMPARE_WITH_TIMEOUT(Received, QByteArray("ACK"), Patience);

        const int Before = Bus.Reads.load();
        QThread::msleep(300);
        // Busy polling reads thousands of times in 300 ms; a waiting thread a
        // few times (the waits are bounded at 100 ms).
        QVERIFY2(Bus.Reads.load() - Before < 40, qPrintable(QString::number(Bus.Reads.load() - Before)));

        Bus.DeviceSend(Dock1, 2, "EVT");
        QTRY_COMPARE_WITH_TIMEOUT(Received, QByteArray("ACKEVT"), Patience);
        QCOMPARE(Device.Pipes(3)->SendData("TEM", 3), 3);
        QTRY_COMPARE_WITH_TIMEOUT(Bus.Written(Dock1, 3), QByteArray("TEM"), Patience);
    }
}

QTEST_GUILESS_MAIN(TestUsbDevice)
#include "test_usb_device.moc"
