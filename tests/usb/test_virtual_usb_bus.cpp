// The in-process USB bus: listing, descriptor requests and pipes, faults,
// unplugging, and use from several threads at once.
#include "testing/VirtualUsbBus.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using kv5usb::UsbDriver;
using kv5usb::VirtualUsbBus;
using Handle = UsbDriver::Handle;

namespace {

// Drives an in-process USB bus from both ends: device-side calls plug, send, stall and unplug,
// while host-side calls list, open, read and write. Each test gets a new bus from init, plugs what
// it needs and opens pipes by paths built from a device path and a pipe number. Checks then
// compare the returned result, the moved byte count and the last error, since a failure must show
// in all of these. Counters and buffers often start at odd values such as 99 or 999 to prove that
// a call wrote them. The last tests add threads, which are joined before their results are judged.
const QUuid Kv5Guid = QUuid::fromString(QStringLiteral("{D9A037FA-4214-4A73-8055-CD99EDDED50D}"));
const QUuid ZrtGuid = QUuid::fromString(QStringLiteral("{2C831E0D-E8E9-476A-99F5-6954E3475E6B}"));
// The two dock paths share a class GUID and differ in one digit, so tests that plug both show that
// faults, queues and handles are kept apart by the full path. The third device has its own class
// for the listing tests.
const QByteArray Dock1 = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa})");
const QByteArray Dock2 = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0002#{d9a037fa})");
const QByteArray Zrt = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0009#zrt-0001#{2c831e0d})");

// Default pipes: 0 OUT, 1 IN, 2 IN, 3 OUT.
constexpr int UserOut = 0;
constexpr int UserIn = 1;
// Pipe numbers are positions in the endpoint list, not endpoint addresses: pipe 2 has address
// 0x82, while pipe 3 has address 0x02.
constexpr int ControlIn = 2;
constexpr int ControlOut = 3;

// The suffix is two backslashes, PIPE and the number as two upper-case hex digits, so pipe 3 gives
// PIPE03 and pipe 10 would give PIPE0A. The string is raw, so both backslashes end up in the path.
// openPaths_data shows that other spellings are refused.
QByteArray PipePath(const QByteArray& Device, int Pipe)
{
    return Device + R"(\\PIPE)" + QByteArray::number(Pipe, 16).toUpper().rightJustified(2, '0');
}

// Read this straight after the call under test and on the thread that made it, because a later bus
// call may replace the value.
std::uint32_t LastError()
{
    return kv5usb::GetLastUsbError();
}

// The one request code these tests expect to return the descriptor set; descriptorRequest shows
// another code being refused.
constexpr std::uint32_t GetDeviceInfo = 0x00220000;
using Info = UsbDriver::InfoResult;

}  // namespace

// Qt Test runs the private slots in declaration order, with init and cleanup around each test
// function and each of its data rows. A slot ending in _data only fills the table for the slot of
// the same name. Open sits in the plain private section so that it is not run as a test.
class TestVirtualUsbBus : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultDescriptors();
    void plugAndUnplug();
    void listingIsInPlugOrder();
    void listingErrors();
    void openPaths_data();
    void openPaths();
    void pipesOfMalformedSets_data();
    void pipesOfMalformedSets();
    void descriptorRequest();
    void inPipeReads();
    void outPipeWritesReachTheHandler();
    void handlerMayCallBackIntoTheBus();
    void wrongDirectionAndDevicePath();
    void readFault_data();
    void readFault();
    void writeFaults();
    void shortWrites_data();
    void shortWrites();
    void stalledPipeWritesTimeOut();
    void writeWaitingOnAStall_data();
    void writeWaitingOnAStall();
    void unplugOnceRead();
    void openFaults();
    void unplugFailsOpenHandles();
    void closedHandles();
    void installedDriver();
    void concurrentHostAndDevice();
    void transfersKeepTheirEnds();
    void waitForInput();

private:
    Handle Open(const QByteArray& Path);
    // Owned here, but lent as a raw pointer to UseUsbDriver and to some handlers, so it has to
    // outlive both uses.
    std::unique_ptr<VirtualUsbBus> FBus;
};

// A new bus for each row means no device, handle or fault carries over. Zeroing the error keeps a
// value left by an earlier test from satisfying a check in this one.
void TestVirtualUsbBus::init()
{
    FBus = std::make_unique<VirtualUsbBus>();
    kv5usb::SetLastUsbError(0);
}

void TestVirtualUsbBus::cleanup()
{
    // The global driver pointer must be dropped before the bus it may point to is destroyed. Doing
    // it here also covers a test that installed the bus and then returned early on a failed check.
    kv5usb::UseUsbDriver(nullptr);
    FBus.reset();
}

// Only warns on failure and still returns the invalid handle, because a QVERIFY here would leave
// just this helper and not the test. The test then fails at its next use of the handle, with the
// path and error already in the log.
Handle TestVirtualUsbBus::Open(const QByteArray& Path)
{
    const Handle Pipe = FBus->OpenPipe(Path);
    if (Pipe == UsbDriver::InvalidHandle)
        qWarning("cannot open %s: error %u", Path.constData(), LastError());
    return Pipe;
}

// Checks the byte layout that the other tests count on: 9 bytes of configuration, 9 of interface
// and four endpoints of 7 bytes, so 9 + 9 + 28 = 46.
void TestVirtualUsbBus::defaultDescriptors()
{
    const QByteArray Set = VirtualUsbBus::DefaultDescriptors(512);
    QCOMPARE(Set.size(), 46);
    QCOMPARE(quint8(Set[0]), quint8(9));
    QCOMPARE(quint8(Set[2]) | quint8(Set[3]) << 8, 46);  // wTotalLength
    QCOMPARE(quint8(Set[9 + 4]), quint8(4));             // bNumEndpoints
    // Bit 7 of an endpoint address marks an IN endpoint, so this order yields OUT, IN, IN, OUT and
    // fixes the pipe numbers used throughout.
    const quint8 Addresses[] = {0x01, 0x81, 0x82, 0x02};
    for (int i = 0; i < 4; ++i) {
        // Endpoints start after the 18 bytes of configuration and interface. Endpoint 2 is at 18 +
        // 14 = 32, its address at 34 and its packet size at 36 and 37, low byte first: 0x00 and
        // 0x02 make 512.
        const int At = 18 + 7 * i;
        QCOMPARE(quint8(Set[At]), quint8(7));
        QCOMPARE(quint8(Set[At + 2]), Addresses[i]);
        QCOMPARE(quint8(Set[At + 4]) | quint8(Set[At + 5]) << 8, 512);  // wMaxPacketSize
    }
    // Without an argument the packet size is 64, which fits in the low byte of endpoint 0's size
    // field.
    QCOMPARE(quint8(VirtualUsbBus::DefaultDescriptors()[18 + 4]), quint8(64));
}

// A path can hold one plugged device at a time. A second Plug is refused until Unplug frees the
// path.
void TestVirtualUsbBus::plugAndUnplug()
{
    QVERIFY(!FBus->IsPlugged(Dock1));
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    QVERIFY(FBus->IsPlugged(Dock1));
    QVERIFY(!FBus->Plug(Kv5Guid, Dock1));  // the path is taken
    FBus->Unplug(Dock1);
    QVERIFY(!FBus->IsPlugged(Dock1));
    FBus->Unplug(Dock1);                  // twice is harmless
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));  // and it can come back
    QVERIFY(FBus->IsPlugged(Dock1));
}

void TestVirtualUsbBus::listingIsInPlugOrder()
{
    // Dock2 goes in before Dock1 so that plug order differs from sorted order, and the other class
    // goes between them to show that filtering keeps the order.
    FBus->Plug(Kv5Guid, Dock2);
    FBus->Plug(ZrtGuid, Zrt);
    FBus->Plug(Kv5Guid, Dock1);

    QList<QByteArray> Paths{QByteArrayLiteral("stale")};  // replaced, not appended to
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QCOMPARE(Paths, (QList<QByteArray>{Dock2, Dock1}));
    FBus->Unplug(Dock2);  // changes after the listing do not reach it
    // The new path joins at the end, so the fresh listing below is Dock1 and then this one, with
    // Dock2 gone.
    FBus->Plug(Kv5Guid, QByteArrayLiteral("late"));
    QCOMPARE(Paths, (QList<QByteArray>{Dock2, Dock1}));

    // A fresh listing sees the bus as it is now.
    QList<QByteArray> Now;
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Now));
    QCOMPARE(Now, (QList<QByteArray>{Dock1, QByteArrayLiteral("late")}));
    QVERIFY(FBus->ListInterfaces(ZrtGuid, Now));
    QCOMPARE(Now, QList<QByteArray>{Zrt});

    // A class with no devices is a successful, empty listing and not an error. The list starts
    // with an entry to show that it is cleared in this case too.
    QList<QByteArray> None{Dock1};
    QVERIFY(FBus->ListInterfaces(QUuid::createUuid(), None));
    QVERIFY(None.isEmpty());
}

void TestVirtualUsbBus::listingErrors()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->Plug(Kv5Guid, Dock2);
    VirtualUsbBus::Faults F;
    // This fault hides one device from listings without failing them, unlike EnumerationFails
    // further down.
    F.DetailUnreadable = true;
    FBus->SetFaults(Dock1, F);

    // A device whose path cannot be read is left out; the listing succeeds.
    QList<QByteArray> Paths;
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QCOMPARE(Paths, QList<QByteArray>{Dock2});
    FBus->SetFaults(Dock2, F);
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QVERIFY(Paths.isEmpty());

    // A refusing device makes every class query fail while it is plugged, and
    // a failed listing hands back no paths.
    F = {};
    F.EnumerationFails = true;
    FBus->SetFaults(Dock2, F);
    // No device of the Zrt class is plugged here, yet its query must fail as well: one refusing
    // device spoils the listing of other classes too.
    for (const QUuid& Guid : {ZrtGuid, Kv5Guid}) {
        // Cleared on each pass so that the second query cannot pass on the error left by the
        // first.
        kv5usb::SetLastUsbError(0);
        Paths = {QByteArrayLiteral("stale")};
        QVERIFY(!FBus->ListInterfaces(Guid, Paths));
        QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE));
        QVERIFY(Paths.isEmpty());
    }
    FBus->Unplug(Dock2);
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QVERIFY(Paths.isEmpty());  // Dock1 still cannot be read
    // An empty set of faults restores normal behaviour without plugging the device again.
    FBus->SetFaults(Dock1, {});
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QCOMPARE(Paths, QList<QByteArray>{Dock1});
}

// Which paths open a pipe, and which name a device whose descriptors can be read.
void TestVirtualUsbBus::openPaths_data()
{
    // The two flags are separate because a device path and a pipe path serve different calls: no
    // row has both set, and the malformed or unknown paths have neither.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("opensPipe");
    QTest::addColumn<bool>("namesDevice");

    QTest::newRow("device") << Dock1 << false << true;
    QTest::newRow("pipe 0") << PipePath(Dock1, 0) << true << false;
    QTest::newRow("pipe 3") << PipePath(Dock1, 3) << true << false;
    QTest::newRow("pipe 4: no such endpoint") << PipePath(Dock1, 4) << false << false;
    // The pipe suffix is matched strictly: exactly two digits, upper-case PIPE and two
    // backslashes. This row and the next three each break one of these rules.
    QTest::newRow("one digit") << Dock1 + R"(\\PIPE3)" << false << false;
    QTest::newRow("three digits") << Dock1 + R"(\\PIPE003)" << false << false;
    QTest::newRow("lower-case name") << Dock1 + R"(\\pipe03)" << false << false;
    QTest::newRow("single backslash") << Dock1 + R"(\PIPE03)" << false << false;
    QTest::newRow("unknown device") << QByteArrayLiteral(R"(\\?\usb#nothing)") << false << false;
    QTest::newRow("pipe of unknown device") << PipePath(QByteArrayLiteral(R"(\\?\usb#nothing)"), 0) << false << false;
    // Upper-casing changes the letters of the device path, so the row shows that paths are
    // compared with regard to case.
    QTest::newRow("device path with a different case") << Dock1.toUpper() << false << false;
    QTest::newRow("empty") << QByteArray() << false << false;
}

// Tries the same path in both roles, as a pipe to open and as a device to query. Each refusal must
// report a file that was not found, whichever part of the path is wrong.
void TestVirtualUsbBus::openPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, opensPipe);
    QFETCH(bool, namesDevice);
    FBus->Plug(Kv5Guid, Dock1);

    const Handle Pipe = FBus->OpenPipe(path);
    QCOMPARE(Pipe != UsbDriver::InvalidHandle, opensPipe);
    // A pipe that opened is closed at once, so that the count at the end shows whether the
    // descriptor request left anything open.
    if (opensPipe)
        QVERIFY(FBus->ClosePipe(Pipe));
    else
        QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));

    std::uint8_t Buffer[256];
    std::uint32_t Returned = 999;
    // A refused OpenPipe has just set the same error code that the descriptor request is expected
    // to set, so it is cleared to prove the second call sets it itself.
    kv5usb::SetLastUsbError(0);
    const Info Result = FBus->ReadDescriptorSet(path, GetDeviceInfo, Buffer, sizeof Buffer, Returned);
    if (namesDevice) {
        QCOMPARE(Result, Info::Read);
        QCOMPARE(Returned, std::uint32_t(46));
    } else {
        QCOMPARE(Result, Info::OpenFailed);
        QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
        QCOMPARE(Returned, std::uint32_t(0));
    }
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);  // nothing stays open
}

// Each row pairs a damaged descriptor set with the number of pipes that can still be found in it.
// Parsing has to stay inside the bytes given and has to end even when a length field is zero.
void TestVirtualUsbBus::pipesOfMalformedSets_data()
{
    QTest::addColumn<QByteArray>("set");
    QTest::addColumn<int>("pipes");

    const QByteArray Dock = VirtualUsbBus::DefaultDescriptors();
    QTest::newRow("default") << Dock << 4;
    QTest::newRow("no bytes") << QByteArray() << 0;
    // A bLength of zero would keep a walk over the descriptors on the same spot for good, so the
    // parser has to stop there and report no pipes.
    QTest::newRow("zero bLength") << QByteArray(46, '\0') << 0;
    // Thirteen bytes are the configuration's 9 plus 4 of the interface, which ends just before
    // bNumEndpoints at offset 13.
    QTest::newRow("cut inside the interface") << Dock.left(13) << 0;
    // Endpoint 3 starts at 18 + 21 = 39 and its address is at offset 41. Keeping 42 bytes includes
    // that address and keeping 41 does not, so the pipe count goes from 4 to 3.
    QTest::newRow("cut inside endpoint 3") << Dock.left(42) << 4;  // its address byte is there
    QTest::newRow("cut before endpoint 3's address") << Dock.left(41) << 3;
    {
        QByteArray Many = Dock;
        Many[9 + 4] = char(200);  // bNumEndpoints far beyond the data
        QTest::newRow("bNumEndpoints beyond the data") << Many << 4;
    }
    {
        // Only the first interface's endpoints are pipes.
        const char Second[] = {9, 4, 1, 0, 1, 0, 0, 0, 0, 7, 5, char(0x83), 2, 64, 0, 0};
        // The appended 16 bytes are a 9-byte interface and one 7-byte endpoint with address 0x83.
        // Counting it would give five pipes instead of four.
        QTest::newRow("second interface") << Dock + QByteArray(Second, sizeof Second) << 4;
    }
}

void TestVirtualUsbBus::pipesOfMalformedSets()
{
    QFETCH(QByteArray, set);
    QFETCH(int, pipes);
    // Plugged from a copy of exactly the set's bytes.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1, QByteArray(set.constData(), set.size())));

    // The loop runs one past the expected count: with 4 pipes, numbers 0 to 3 must open and 4 must
    // fail. With 0 pipes, number 0 is still tried and must fail.
    for (int Pipe = 0; Pipe <= pipes; ++Pipe) {
        const Handle Opened = FBus->OpenPipe(PipePath(Dock1, Pipe));
        QCOMPARE(Opened != UsbDriver::InvalidHandle, Pipe < pipes);
    }
    // The handles are left open on purpose, so this count confirms the number of successful opens
    // from the bus's side.
    QCOMPARE(FBus->OpenPipeCount(Dock1), pipes);
}

void TestVirtualUsbBus::descriptorRequest()
{
    FBus->Plug(Kv5Guid, Dock1);
    const QByteArray Expected = VirtualUsbBus::DefaultDescriptors();

    std::uint8_t Buffer[256];
    // The filler shows where the bus stopped writing: byte 46, just past the set, must still hold
    // 0xEE afterwards.
    std::memset(Buffer, 0xEE, sizeof Buffer);
    std::uint32_t Returned = 999;
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Buffer, 256, Returned), Info::Read);
    QCOMPARE(Returned, std::uint32_t(46));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer), 46), Expected);
    QCOMPARE(Buffer[46], std::uint8_t(0xEE));

    // A smaller output buffer gets the start of the set.
    std::uint8_t Small[10];
    // A short buffer is no error. The caller gets Read with a count of 10 and has to notice for
    // itself that the set is incomplete.
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Small, 10, Returned), Info::Read);
    QCOMPARE(Returned, std::uint32_t(10));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Small), 10), Expected.left(10));

    // Another code is not a function of the driver; the device did open.
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, 0x00220004, Buffer, 256, Returned), Info::RequestFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_FUNCTION));
    QCOMPARE(Returned, std::uint32_t(0));
    // A pipe path names no device.
    Returned = 999;
    QCOMPARE(FBus->ReadDescriptorSet(PipePath(Dock1, 0), GetDeviceInfo, Buffer, 256, Returned), Info::OpenFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    QCOMPARE(Returned, std::uint32_t(0));

    // A set longer than the driver's 256 bytes is cut there.
    QByteArray Long = Expected + QByteArray(300, '\x07');
    QVERIFY(FBus->Plug(Kv5Guid, Dock2, Long));
    std::uint8_t Big[400];
    QCOMPARE(FBus->ReadDescriptorSet(Dock2, GetDeviceInfo, Big, 400, Returned), Info::Read);
    QCOMPARE(Returned, std::uint32_t(256));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Big), 256), Long.left(256));

    // The fault: the device opens, the request fails.
    VirtualUsbBus::Faults F;
    F.IoControlFails = true;
    FBus->SetFaults(Dock1, F);
    Returned = 999;
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Buffer, 256, Returned), Info::RequestFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE));
    QCOMPARE(Returned, std::uint32_t(0));
    QCOMPARE(FBus->ReadDescriptorSet(Dock2, GetDeviceInfo, Big, 400, Returned), Info::Read);  // only that device
}

void TestVirtualUsbBus::inPipeReads()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle In = Open(PipePath(Dock1, ControlIn));

    std::uint8_t Data[64];
    std::uint32_t Read = 99;
    // An empty queue is not an error and the read does not wait for data; a caller that wants to
    // wait uses WaitForInput.
    QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Read));  // nothing waiting: success, 0 bytes
    QCOMPARE(Read, std::uint32_t(0));

    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("ACK"));
    // The explicit length of 5 keeps the zero byte and the x after it; as a plain C string the
    // data would end at EVT.
    FBus->DeviceSend(Dock1, ControlIn, QByteArray("EVT\0x", 5));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(8));
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(0));  // pipes are separate

    // DeviceSend adds to a plain byte stream, so one read may span two sends: 5 of the 8 bytes are
    // ACK plus EV, and 3 remain. DeviceSendTransfer keeps the boundaries instead, as
    // transfersKeepTheirEnds shows.
    QVERIFY(FBus->ReadPipe(In, Data, 5, Read));  // at most the requested length
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Read)), QByteArrayLiteral("ACKEV"));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(3));
    QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Read));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Read)), QByteArray("T\0x", 3));
    QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Read));
    QCOMPARE(Read, std::uint32_t(0));

    // The queue belongs to the pipe, not to one handle of it.
    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("RST"));
    // The first handle is still open, so this also shows that one pipe can be opened twice.
    const Handle Again = Open(PipePath(Dock1, ControlIn));
    QVERIFY(FBus->ReadPipe(Again, Data, sizeof Data, Read));
    QCOMPARE(Read, std::uint32_t(3));

    // Device sends to an OUT pipe or a missing pipe go nowhere.
    FBus->DeviceSend(Dock1, ControlOut, QByteArrayLiteral("x"));
    FBus->DeviceSend(Dock1, 9, QByteArrayLiteral("x"));
    QCOMPARE(FBus->Pending(Dock1, ControlOut), qsizetype(0));
    QCOMPARE(FBus->Pending(Dock1, 9), qsizetype(0));
}

void TestVirtualUsbBus::outPipeWritesReachTheHandler()
{
    FBus->Plug(Kv5Guid, Dock1);
    // One list for both OUT pipes, so that the order of writes across pipes is checked as well as
    // their content.
    QList<QPair<int, QByteArray>> Seen;
    FBus->SetOutHandler(Dock1, [&Seen](int Pipe, const QByteArray& Bytes) { Seen.append({Pipe, Bytes}); });

    const Handle Control = Open(PipePath(Dock1, ControlOut));
    const Handle User = Open(PipePath(Dock1, UserOut));
    std::uint32_t Written = 0;
    QVERIFY(FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("LDK"), 3, Written));
    QCOMPARE(Written, std::uint32_t(3));
    // The data begins with a zero byte, so both the write and the comparisons below must give the
    // length of 2 themselves.
    QVERIFY(FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("\x00\x01"), 2, Written));
    QVERIFY(FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("ERS"), 3, Written));
    // A null pointer is accepted together with length 0. The handler is not called for it either,
    // which is why four writes leave three entries in Seen.
    QVERIFY(FBus->WritePipe(Control, nullptr, 0, Written));  // an empty write moves nothing
    QCOMPARE(Written, std::uint32_t(0));

    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArrayLiteral("LDKERS"));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray("\x00\x01", 2));
    QCOMPARE(FBus->Written(Dock1, UserIn), QByteArray());
    QCOMPARE(Seen.size(), 3);
    QCOMPARE(Seen[0], qMakePair(ControlOut, QByteArrayLiteral("LDK")));
    QCOMPARE(Seen[1], qMakePair(UserOut, QByteArray("\x00\x01", 2)));
    QCOMPARE(Seen[2], qMakePair(ControlOut, QByteArrayLiteral("ERS")));

    // Without a handler the bytes are still recorded.
    FBus->SetOutHandler(Dock1, nullptr);
    QVERIFY(FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("RST"), 3, Written));
    QCOMPARE(Seen.size(), 3);
    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArrayLiteral("LDKERSRST"));
}

void TestVirtualUsbBus::handlerMayCallBackIntoTheBus()
{
    // A device that answers every command at once, from inside the handler.
    FBus->Plug(Kv5Guid, Dock1);
    VirtualUsbBus* Bus = FBus.get();
    // The handler runs inside WritePipe on the writer's thread and calls the bus again, so the bus
    // cannot hold a non-recursive lock around it without deadlocking. The bytes must be recorded
    // before the handler is called, because it looks for them at the end of Written.
    FBus->SetOutHandler(Dock1, [Bus](int, const QByteArray& Bytes) {
        Bus->DeviceSend(Dock1, ControlIn, "ACK" + Bytes);
        QCOMPARE(Bus->Written(Dock1, ControlOut).right(Bytes.size()), Bytes);
    });

    const Handle Out = Open(PipePath(Dock1, ControlOut));
    const Handle In = Open(PipePath(Dock1, ControlIn));
    std::uint32_t Count = 0;
    QVERIFY(FBus->WritePipe(Out, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Count));
    std::uint8_t Data[16];
    // The answer is ready as soon as WritePipe has returned, so no wait is needed between the
    // write and this read.
    QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Count));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Count)), QByteArrayLiteral("ACKENQ"));

    // Even unplugging from inside the handler works.
    FBus->SetOutHandler(Dock1, [Bus](int, const QByteArray&) { Bus->Unplug(Dock1); });
    // The write still reports success although its device is gone by the time it returns; the
    // bytes had been taken before the handler ran.
    QVERIFY(FBus->WritePipe(Out, reinterpret_cast<const std::uint8_t*>("RST"), 3, Count));
    QVERIFY(!FBus->IsPlugged(Dock1));
}

void TestVirtualUsbBus::wrongDirectionAndDevicePath()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->DeviceSend(Dock1, UserIn, QByteArrayLiteral("data"));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    const Handle In = Open(PipePath(Dock1, UserIn));
    // Calls the bus directly instead of the Open helper, because the failure is expected and needs
    // no warning in the log.
    const Handle Device = FBus->OpenPipe(Dock1);  // the device itself is no pipe
    QCOMPARE(Device, UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    std::uint8_t Data[8] = {'a', 'b'};
    std::uint32_t Count = 99;

    // An open handle used in the wrong direction gives an invalid parameter, while a value that is
    // no handle gives an invalid handle. The two must stay distinct, since the first says the pipe
    // itself is open.
    QVERIFY(!FBus->ReadPipe(Out, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_PARAMETER));
    QCOMPARE(Count, std::uint32_t(0));
    QVERIFY(!FBus->WritePipe(In, Data, 2, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_PARAMETER));
    QVERIFY(!FBus->ReadPipe(Device, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->WritePipe(Device, Data, 2, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    QCOMPARE(Count, std::uint32_t(0));

    // The refused calls had no side effect: the four queued bytes are still there and the OUT pipe
    // has recorded nothing.
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(4));  // nothing taken
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray());
}

void TestVirtualUsbBus::readFault_data()
{
    // The first column is how many reads succeed before the fault sets in, and the second is the
    // error it then reports.
    QTest::addColumn<int>("goodReads");
    QTest::addColumn<std::uint32_t>("error");

    QTest::newRow("first read fails") << 0 << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE);
    QTest::newRow("after two good reads") << 2 << std::uint32_t(kv5usb::USB_ERROR_GEN_FAILURE);
    QTest::newRow("own error code") << 1 << std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED);
}

// Works with a queue of ten bytes and a buffer of two. With two good reads, 4 bytes are taken and
// 6 must still be queued after the failures.
void TestVirtualUsbBus::readFault()
{
    QFETCH(int, goodReads);
    QFETCH(std::uint32_t, error);
    FBus->Plug(Kv5Guid, Dock1);
    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("0123456789"));
    FBus->DeviceSend(Dock1, UserIn, QByteArrayLiteral("user"));
    const Handle In = Open(PipePath(Dock1, ControlIn));
    const Handle Other = Open(PipePath(Dock1, UserIn));

    VirtualUsbBus::Faults F;
    F.ReadFailsOnPipe = ControlIn;
    // Counts the reads that still succeed on the chosen pipe; 0 makes the very first one fail.
    F.ReadFailsAfter = goodReads;
    F.ReadError = error;
    FBus->SetFaults(Dock1, F);

    std::uint8_t Data[2];
    std::uint32_t Read = 0;
    for (int i = 0; i < goodReads; ++i) {
        QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Read));
        QCOMPARE(Read, std::uint32_t(2));
    }
    for (int i = 0; i < 2; ++i) {  // it keeps failing
        Read = 99;
        QVERIFY(!FBus->ReadPipe(In, Data, sizeof Data, Read));
        QCOMPARE(LastError(), error);
        QCOMPARE(Read, std::uint32_t(0));
    }
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(10 - 2 * goodReads));  // failed reads take nothing

    QVERIFY(FBus->ReadPipe(Other, Data, sizeof Data, Read));  // other pipes are not affected
    QCOMPARE(Read, std::uint32_t(2));

    // Clearing the faults revives the same handle, so a read fault does not close the pipe or lose
    // its queue.
    FBus->SetFaults(Dock1, {});
    QVERIFY(FBus->ReadPipe(In, Data, sizeof Data, Read));
}

// A failed write must leave no trace: the count is 0, nothing is recorded and the handler is not
// called. The other OUT pipe shows that the fault is tied to one pipe.
void TestVirtualUsbBus::writeFaults()
{
    FBus->Plug(Kv5Guid, Dock1);
    int Calls = 0;
    FBus->SetOutHandler(Dock1, [&Calls](int, const QByteArray&) { ++Calls; });
    const Handle Control = Open(PipePath(Dock1, ControlOut));
    const Handle User = Open(PipePath(Dock1, UserOut));

    VirtualUsbBus::Faults F;
    F.WriteFailsOnPipe = ControlOut;
    F.WriteError = kv5usb::USB_ERROR_ACCESS_DENIED;
    FBus->SetFaults(Dock1, F);

    std::uint32_t Written = 99;
    QVERIFY(!FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("LDK"), 3, Written));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
    QCOMPARE(Written, std::uint32_t(0));
    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArray());
    QCOMPARE(Calls, 0);

    QVERIFY(FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("ok"), 2, Written));
    QCOMPARE(Calls, 1);
}

// The bytes moved are the smaller of the limit and the ten bytes offered, so a limit of 64 changes
// nothing.
void TestVirtualUsbBus::shortWrites_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("moved");

    QTest::newRow("moves nothing") << 0 << 0;
    QTest::newRow("moves 3 of 10") << 3 << 3;
    QTest::newRow("limit above the length") << 64 << 10;
}

void TestVirtualUsbBus::shortWrites()
{
    QFETCH(int, limit);
    QFETCH(int, moved);
    FBus->Plug(Kv5Guid, Dock1);
    QList<QByteArray> Seen;
    FBus->SetOutHandler(Dock1, [&Seen](int, const QByteArray& Bytes) { Seen << Bytes; });
    VirtualUsbBus::Faults F;
    F.ShortWritePipe = UserOut;
    F.ShortWriteBytes = limit;
    FBus->SetFaults(Dock1, F);

    const Handle User = Open(PipePath(Dock1, UserOut));
    std::uint32_t Written = 99;
    // A short write still returns true. Only the count tells the caller that bytes were left over,
    // so callers must compare it with the length they asked for.
    QVERIFY(FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("0123456789"), 10, Written));
    QCOMPARE(Written, std::uint32_t(moved));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("0123456789").left(moved));
    // The handler sees just the bytes that moved, and it is not called at all when the limit is 0.
    QCOMPARE(Seen, moved > 0 ? QList<QByteArray>{QByteArrayLiteral("0123456789").left(moved)} : QList<QByteArray>{});

    // The other OUT pipe writes everything.
    const Handle Control = Open(PipePath(Dock1, ControlOut));
    QVERIFY(FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("0123456789"), 10, Written));
    QCOMPARE(Written, std::uint32_t(10));
}

// A stalled OUT pipe takes nothing: each write fails with the driver's
// time-out and moves no byte; the other pipes, and the pipe once the stall
// ends, work as before. A device plugged anew has no stalled pipe.
void TestVirtualUsbBus::stalledPipeWritesTimeOut()
{
    FBus->Plug(Kv5Guid, Dock1);
    QList<QByteArray> Seen;
    FBus->SetOutHandler(Dock1, [&Seen](int, const QByteArray& Bytes) { Seen << Bytes; });
    const Handle User = Open(PipePath(Dock1, UserOut));
    const Handle Control = Open(PipePath(Dock1, ControlOut));
    std::uint32_t Written = 0;
    // A write before the stall puts bytes on record, so the checks below can show that the stalled
    // writes added nothing.
    QVERIFY(FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("before"), 6, Written));

    FBus->SetPipeStalled(Dock1, UserOut, true);
    FBus->SetPipeStalled(Dock1, UserIn, true);  // an IN pipe cannot be stalled
    QVERIFY(FBus->IsPipeStalled(Dock1, UserOut));
    QVERIFY(!FBus->IsPipeStalled(Dock1, UserIn));
    for (int i = 0; i < 2; ++i) {
        Written = 99;
        QVERIFY(!FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("during"), 6, Written));
        QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_SEM_TIMEOUT));
        QCOMPARE(Written, std::uint32_t(0));
    }
    // Counts the writes that ran into the time-out, one for each pass of the loop. A write
    // released in time is not counted, as writeWaitingOnAStall shows.
    QCOMPARE(FBus->StalledWrites(Dock1, UserOut), 2);
    QVERIFY(FBus->WritePipe(Control, reinterpret_cast<const std::uint8_t*>("ERS"), 3, Written));
    QCOMPARE(Seen, (QList<QByteArray>{"before", "ERS"}));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("before"));

    FBus->SetPipeStalled(Dock1, UserOut, false);
    QVERIFY(FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("after"), 5, Written));
    QCOMPARE(Written, std::uint32_t(5));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("beforeafter"));

    // Stalled again just before the unplug, so that the new device at this path has a stall and a
    // count of 2 to inherit if the bus kept them by path.
    FBus->SetPipeStalled(Dock1, UserOut, true);
    FBus->Unplug(Dock1);
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    QVERIFY(!FBus->IsPipeStalled(Dock1, UserOut));
    QCOMPARE(FBus->StalledWrites(Dock1, UserOut), 0);
}

// Both rows end the wait early but in opposite ways: the write is completed when the stall ends
// and fails as disconnected when the device goes.
void TestVirtualUsbBus::writeWaitingOnAStall_data()
{
    QTest::addColumn<bool>("unplug");  // else the stall ends
    QTest::addColumn<bool>("goesThrough");
    QTest::addColumn<std::uint32_t>("error");
    QTest::newRow("the stall ends") << false << true << std::uint32_t(kv5usb::USB_ERROR_SUCCESS);
    QTest::newRow("the device is unplugged") << true << false << std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED);
}

// A write waits on a stalled pipe; what ends the stall before the wait is
// over decides how it ends.
void TestVirtualUsbBus::writeWaitingOnAStall()
{
    QFETCH(bool, unplug);
    QFETCH(bool, goesThrough);
    QFETCH(std::uint32_t, error);
    FBus->Plug(Kv5Guid, Dock1);
    FBus->SetStalledWriteWait(600000);  // far beyond the test: only the change ends the wait
    FBus->SetPipeStalled(Dock1, UserOut, true);
    // Opened before the writer starts, so an unplug finds a handle that was valid and the error is
    // a lost device, not a failed open.
    const Handle User = Open(PipePath(Dock1, UserOut));

    // Starts as the opposite of the expected value, so the check cannot pass unless the writer has
    // stored its result.
    bool Result = !goesThrough;
    std::uint32_t Error = 0;
    std::uint32_t Written = 99;
    std::thread Writer([&] {
        // The error is set and read on the writer's own thread, next to the call it belongs to,
        // and then handed over in a local variable.
        kv5usb::SetLastUsbError(kv5usb::USB_ERROR_SUCCESS);
        Result = FBus->WritePipe(User, reinterpret_cast<const std::uint8_t*>("data"), 4, Written);
        Error = LastError();
    });
    // Gives the writer time to reach its wait. Should it be slower than that, the outcome is the
    // same: the stall has already ended, or its handle already belongs to an unplugged device.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (unplug)
        FBus->Unplug(Dock1);
    else
        FBus->SetPipeStalled(Dock1, UserOut, false);
    // The results are plain variables written by the other thread, so they may only be read after
    // this join.
    Writer.join();

    QCOMPARE(Result, goesThrough);
    QCOMPARE(Error, error);
    QCOMPARE(Written, std::uint32_t(goesThrough ? 4 : 0));
    QCOMPARE(FBus->Written(Dock1, UserOut), goesThrough ? QByteArrayLiteral("data") : QByteArray());
    // Neither ending was a time-out, so the stall counter stays at 0.
    QCOMPARE(FBus->StalledWrites(Dock1, UserOut), 0);
}

// A device that leaves once read: the host first reads everything it queued,
// with its other pipes still working, and finds it gone right after.
void TestVirtualUsbBus::unplugOnceRead()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle Control = Open(PipePath(Dock1, ControlIn));
    const Handle User = Open(PipePath(Dock1, UserIn));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    // This transfer is what keeps the device plugged after the next call; without it
    // UnplugOnceRead would remove the device immediately, as checked further down.
    FBus->DeviceSendTransfer(Dock1, ControlIn, QByteArrayLiteral("ACK"));

    FBus->UnplugOnceRead(Dock1);
    QVERIFY(FBus->IsPlugged(Dock1));
    QList<QByteArray> Paths;
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QCOMPARE(Paths, QList<QByteArray>{Dock1});
    std::uint8_t Data[64];
    std::uint32_t Count = 99;
    // An empty read on one pipe does not complete the departure while another pipe still has bytes
    // queued.
    QVERIFY(FBus->ReadPipe(User, Data, sizeof Data, Count));  // nothing there, but the device is
    QCOMPARE(Count, std::uint32_t(0));
    QVERIFY(FBus->WritePipe(Out, reinterpret_cast<const std::uint8_t*>("x"), 1, Count));
    // This takes the last three bytes, yet the device stays plugged. The host gets one more
    // successful, empty read before the loss shows.
    QVERIFY(FBus->ReadPipe(Control, Data, sizeof Data, Count));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Count)), QByteArrayLiteral("ACK"));
    QVERIFY(FBus->IsPlugged(Dock1));

    // The read that finds nothing more is the last one.
    QVERIFY(FBus->ReadPipe(Control, Data, sizeof Data, Count));
    QCOMPARE(Count, std::uint32_t(0));
    QVERIFY(!FBus->IsPlugged(Dock1));
    QVERIFY(!FBus->ReadPipe(User, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QVERIFY(Paths.isEmpty());

    // With nothing queued it goes at once.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    FBus->UnplugOnceRead(Dock1);
    QVERIFY(!FBus->IsPlugged(Dock1));

    // One on its way out makes room for a device plugged at its path.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    const Handle Old = Open(PipePath(Dock1, ControlIn));
    // Unread bytes hold the old device in its leaving state, so the next Plug meets a path that is
    // still occupied.
    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("left"));
    FBus->UnplugOnceRead(Dock1);
    // Unlike a normally plugged device, one that is leaving gives up its path at once. Its handle
    // fails from then on and its unread bytes do not pass to the newcomer.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    QVERIFY(!FBus->ReadPipe(Old, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(0));
}

void TestVirtualUsbBus::openFaults()
{
    FBus->Plug(Kv5Guid, Dock1);
    VirtualUsbBus::Faults F;
    // The two open faults are independent: this one blocks a single pipe, and DeviceOpenFails
    // blocks the descriptor request while the other three pipes still open.
    F.PipeOpenFails = ControlIn;
    F.DeviceOpenFails = true;
    FBus->SetFaults(Dock1, F);

    std::uint8_t Buffer[256];
    std::uint32_t Returned = 999;
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Buffer, sizeof Buffer, Returned), Info::OpenFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
    QCOMPARE(Returned, std::uint32_t(0));
    QCOMPARE(FBus->OpenPipe(PipePath(Dock1, ControlIn)), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
    // The handles are not closed, so the counts of 3 here and 4 after the fault is cleared also
    // show that failed opens add nothing.
    for (int Pipe : {UserOut, UserIn, ControlOut})
        QVERIFY(FBus->OpenPipe(PipePath(Dock1, Pipe)) != UsbDriver::InvalidHandle);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 3);

    FBus->SetFaults(Dock1, {});
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Buffer, sizeof Buffer, Returned), Info::Read);
    QCOMPARE(Returned, std::uint32_t(46));
    QVERIFY(FBus->OpenPipe(PipePath(Dock1, ControlIn)) != UsbDriver::InvalidHandle);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 4);
}

void TestVirtualUsbBus::unplugFailsOpenHandles()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->Plug(Kv5Guid, Dock2);
    const Handle In = Open(PipePath(Dock1, UserIn));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    const Handle Stale = Open(PipePath(Dock1, ControlIn));  // kept open past a re-plug
    const Handle OtherDock = Open(PipePath(Dock2, UserIn));
    std::uint32_t Count = 0;
    QVERIFY(FBus->WritePipe(Out, reinterpret_cast<const std::uint8_t*>("before"), 6, Count));
    // Queued just before the unplug to show that unread bytes are lost: the read below must fail
    // instead of delivering them.
    FBus->DeviceSend(Dock1, UserIn, QByteArrayLiteral("waiting"));

    FBus->Unplug(Dock1);

    std::uint8_t Data[64];
    QVERIFY(!FBus->ReadPipe(In, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    // An already open handle reports a lost device, while a new open of the same path reports a
    // file not found. Callers can thus tell a device that left from one that was not there.
    QVERIFY(!FBus->WritePipe(Out, Data, 1, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(FBus->ReadPipe(OtherDock, Data, sizeof Data, Count));  // the other dock is untouched

    // Gone from the list, and neither its descriptors nor its pipes open.
    QList<QByteArray> Paths;
    QVERIFY(FBus->ListInterfaces(Kv5Guid, Paths));
    QCOMPARE(Paths, QList<QByteArray>{Dock2});
    Count = 999;
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Data, sizeof Data, Count), Info::OpenFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    QCOMPARE(Count, std::uint32_t(0));
    QCOMPARE(FBus->OpenPipe(PipePath(Dock1, UserIn)), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));

    // What it saw stays readable; its handles still count until closed.
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("before"));
    // Three of this device's handles are open, and the one on the other dock is not counted.
    // Closing a handle still works after the unplug and is the host's duty.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 3);
    QVERIFY(FBus->ClosePipe(In));
    QVERIFY(FBus->ClosePipe(Out));
    QCOMPARE(FBus->OpenPipeCount(Dock1), 1);

    // Plugged again it is a new device; the old device's handle stays dead.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(0));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray());
    // Stale is still open, yet the count is 0: handles belong to the device they were opened on,
    // not to its path.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);
    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("new"));
    // The new device has three bytes waiting on this very pipe number. The old handle must fail
    // and leave them alone, which the next Pending check confirms.
    QVERIFY(!FBus->ReadPipe(Stale, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(3));
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Data, sizeof Data, Count), Info::Read);
    const Handle Fresh = Open(PipePath(Dock1, UserIn));
    QVERIFY(FBus->ReadPipe(Fresh, Data, sizeof Data, Count));
    QCOMPARE(FBus->OpenPipeCount(Dock1), 1);
    // A handle of a device that has been replaced can still be closed successfully.
    QVERIFY(FBus->ClosePipe(Stale));
}

// Covers handles after ClosePipe, which must be reported as invalid and not as disconnected,
// because the device is still plugged.
void TestVirtualUsbBus::closedHandles()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle Control = Open(PipePath(Dock1, ControlIn));
    const Handle In = Open(PipePath(Dock1, UserIn));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    QVERIFY(Control != In && In != Out && Control != Out);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 3);
    std::uint8_t Data[64] = {};
    std::uint32_t Count = 0;
    QCOMPARE(FBus->ReadDescriptorSet(Dock1, GetDeviceInfo, Data, sizeof Data, Count), Info::Read);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 3);  // reading the descriptors opens no pipe

    QVERIFY(FBus->ClosePipe(In));
    QVERIFY(FBus->ClosePipe(Out));
    QVERIFY(FBus->ClosePipe(Control));
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);

    QVERIFY(!FBus->ReadPipe(In, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->WritePipe(Out, Data, 1, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    // A wait on a closed pipe ends at once: its read would fail.
    std::atomic<bool> Wake{false};
    QVERIFY(FBus->WaitForInput(&Control, 1, Wake, 60000));
    // Closing twice is an error and not a silent success, so a caller has to forget a handle once
    // it is closed.
    QVERIFY(!FBus->ClosePipe(In));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->ReadPipe(UsbDriver::InvalidHandle, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));

    // A new pipe never gets a closed pipe's handle.
    const Handle Again = Open(PipePath(Dock1, UserIn));
    QVERIFY(Again != In && Again != Out && Again != Control);
}

void TestVirtualUsbBus::installedDriver()
{
    // With nothing installed there is still a driver to call. It lists no devices, successfully,
    // and refuses each open with a file not found, so callers need no null check.
    UsbDriver& Null = kv5usb::CurrentUsbDriver();
    QVERIFY(dynamic_cast<VirtualUsbBus*>(&Null) == nullptr);
    QList<QByteArray> Paths{QByteArrayLiteral("stale")};
    QVERIFY(Null.ListInterfaces(Kv5Guid, Paths));
    QVERIFY(Paths.isEmpty());
    std::uint8_t Buffer[256];
    std::uint32_t Returned = 999;
    QCOMPARE(Null.ReadDescriptorSet(Dock1, GetDeviceInfo, Buffer, sizeof Buffer, Returned), Info::OpenFailed);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    QCOMPARE(Null.OpenPipe(PipePath(Dock1, UserIn)), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
    QVERIFY(!Null.IsSimulated(Dock1));

    kv5usb::UseUsbDriver(FBus.get());
    QCOMPARE(&kv5usb::CurrentUsbDriver(), static_cast<UsbDriver*>(FBus.get()));
    // Dock1 is not plugged in this test, so the answer does not depend on the device being
    // present.
    QVERIFY(kv5usb::CurrentUsbDriver().IsSimulated(Dock1));
    kv5usb::UseUsbDriver(nullptr);
    // Uninstalling brings back the same default object, so the reference taken at the start is
    // still good.
    QCOMPARE(&kv5usb::CurrentUsbDriver(), &Null);
}

// A host thread opening, writing, reading and listing while a device thread
// plugs, unplugs and sends. Errors the host may meet are the ones of a
// device coming and going; nothing else.
void TestVirtualUsbBus::concurrentHostAndDevice()
{
    VirtualUsbBus& Bus = *FBus;
    // Installed globally because the host thread reaches the bus through CurrentUsbDriver; cleanup
    // removes it even if a check fails.
    kv5usb::UseUsbDriver(&Bus);
    constexpr int HostRounds = 3000;
    constexpr int DeviceRounds = 300;

    std::atomic<bool> HostDone{false};
    std::atomic<long> BytesWritten{0};
    std::atomic<long> Echoed{0};
    std::atomic<long> BytesRead{0};
    std::mutex ErrorsLock;
    std::set<std::uint32_t> Errors;

    std::thread Host([&] {
        UsbDriver& Driver = kv5usb::CurrentUsbDriver();
        // Collected without a lock in a set local to this thread and handed over once at the end,
        // so that locking does not slow or order the calls under test.
        std::set<std::uint32_t> Seen;
        for (int Round = 0; Round < HostRounds; ++Round) {
            // The device may vanish between any two calls in a round, so each result is tested on
            // its own and its error noted before the next call.
            const Handle Out = Driver.OpenPipe(PipePath(Dock1, ControlOut));
            if (Out == UsbDriver::InvalidHandle)
                Seen.insert(kv5usb::GetLastUsbError());
            const Handle In = Driver.OpenPipe(PipePath(Dock1, ControlIn));
            if (In == UsbDriver::InvalidHandle)
                Seen.insert(kv5usb::GetLastUsbError());
            std::uint32_t Count = 0;
            if (Out != UsbDriver::InvalidHandle) {
                if (Driver.WritePipe(Out, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Count))
                    BytesWritten += Count;
                else
                    Seen.insert(kv5usb::GetLastUsbError());
            }
            if (In != UsbDriver::InvalidHandle) {
                std::uint8_t Data[64];
                if (Driver.ReadPipe(In, Data, sizeof Data, Count))
                    BytesRead += Count;
                else
                    Seen.insert(kv5usb::GetLastUsbError());
            }
            // Listing runs in every sixteenth round only, so most rounds go to opens, writes and
            // reads that race with the unplugging.
            if (Round % 16 == 0) {
                QList<QByteArray> Paths;
                if (!Driver.ListInterfaces(Kv5Guid, Paths))
                    Seen.insert(kv5usb::GetLastUsbError());
                for (const QByteArray& Path : Paths) {
                    std::uint8_t Set[256];
                    const auto Result = Driver.ReadDescriptorSet(Path, GetDeviceInfo, Set, sizeof Set, Count);
                    if (Result != UsbDriver::InfoResult::Read)
                        Seen.insert(kv5usb::GetLastUsbError());
                    else if (Count != 46)
                        Seen.insert(kv5usb::USB_ERROR_INSUFFICIENT_BUFFER);  // a torn set: unexpected
                }
            }
            // Handles are closed each round even when their device has gone, so they do not pile
            // up over 3000 rounds. Only those that opened are closed.
            for (Handle File : {Out, In})
                if (File != UsbDriver::InvalidHandle)
                    Driver.ClosePipe(File);
        }
        std::lock_guard Lock(ErrorsLock);
        Errors = Seen;
        // Set last, since the device thread uses it to decide when to stop.
        HostDone = true;
    });

    std::thread Device([&] {
        // Runs at least 300 rounds and then on until the host has finished, so the host is not
        // left alone with an empty bus, however the threads are scheduled.
        for (int Round = 0; Round < DeviceRounds || !HostDone; ++Round) {
            Bus.Plug(Kv5Guid, Dock1);
            // Answers every command on the control-in pipe, on the host's thread.
            Bus.SetOutHandler(Dock1, [&Bus, &Echoed](int, const QByteArray& Bytes) {
                Bus.DeviceSend(Dock1, ControlIn, Bytes);
                Echoed += Bytes.size();
            });
            Bus.DeviceSend(Dock1, ControlIn, QByteArrayLiteral("EVT"));
            Bus.DeviceSend(Dock1, UserIn, QByteArrayLiteral("data"));
            (void)Bus.Pending(Dock1, ControlIn);
            (void)Bus.OpenPipeCount(Dock1);
            // Offers the processor to the host while the device is plugged; otherwise it might
            // seldom meet one.
            std::this_thread::yield();
            // Each round ends unplugged, so the next Plug finds the path free and the bus is empty
            // once the thread stops.
            Bus.Unplug(Dock1);
        }
    });

    // Both threads use the locals above by reference, so they must end before the checks, any of
    // which may return from this function.
    Host.join();
    Device.join();
    qInfo("host wrote %ld bytes and read %ld; the device echoed %ld", BytesWritten.load(), BytesRead.load(),
          Echoed.load());

    // An open that comes too late finds no file, and a handle opened in time may lose its device.
    // Other codes, including the one the host notes for a set that is not 46 bytes long, fail the
    // test.
    const std::set<std::uint32_t> Expected{kv5usb::USB_ERROR_FILE_NOT_FOUND, kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED};
    for (std::uint32_t Error : Errors)
        QVERIFY2(Expected.count(Error) == 1, qPrintable(QStringLiteral("unexpected error %1").arg(Error)));
    // Not an equality, because a write can land between Plug and SetOutHandler and succeed without
    // an echo. An echo happens only inside a write, so the reverse cannot occur.
    QVERIFY(Echoed <= BytesWritten);
    QVERIFY(!Bus.IsPlugged(Dock1));

    // Afterwards the bus still works as a whole.
    QVERIFY(Bus.Plug(Kv5Guid, Dock1));
    Bus.SetOutHandler(Dock1, [&Bus](int, const QByteArray& Bytes) { Bus.DeviceSend(Dock1, ControlIn, Bytes); });
    const Handle Out = Open(PipePath(Dock1, ControlOut));
    const Handle In = Open(PipePath(Dock1, ControlIn));
    std::uint32_t Count = 0;
    QVERIFY(Bus.WritePipe(Out, reinterpret_cast<const std::uint8_t*>("RST"), 3, Count));
    std::uint8_t Data[8];
    QVERIFY(Bus.ReadPipe(In, Data, sizeof Data, Count));
    // Only the fresh echo is read: the events and replies queued for earlier devices went away
    // with them.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Count)), QByteArrayLiteral("RST"));
    QCOMPARE(Bus.OpenPipeCount(Dock1), 2);
}

// A read never runs past the end of a transfer; one of whole packets is
// followed by a zero-length read.
void TestVirtualUsbBus::transfersKeepTheirEnds()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle In = Open(PipePath(Dock1, UserIn));
    FBus->DeviceSendTransfer(Dock1, UserIn, QByteArrayLiteral("ACK"));
    // Eight bytes fill the 8-byte reads below exactly, which is the case where the length alone
    // cannot show that the transfer is over.
    FBus->DeviceSendTransfer(Dock1, UserIn, QByteArray(8, 'k'));
    FBus->DeviceSendTransfer(Dock1, UserIn, QByteArrayLiteral("EVT"));
    // The total is 3 + 8 + 3: transfer ends are kept but add nothing to the pending bytes.
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(14));

    std::uint8_t Data[64];
    QList<std::uint32_t> Reads;
    for (int i = 0; i < 5; ++i) {
        std::uint32_t Read = 99;
        QVERIFY(FBus->ReadPipe(In, Data, 8, Read));
        Reads << Read;
    }
    // ACK stops at 3 though more is queued, the second transfer fills its read with 8, and the 0
    // after it marks its end. EVT gives 3, and the last 0 just means that the queue is empty.
    QCOMPARE(Reads, (QList<std::uint32_t>{3, 8, 0, 3, 0}));
}

// The wait ends when input comes, when the caller's flag is raised and
// WakeInputWaits called, when a waited-on handle fails; otherwise at its time-out.
void TestVirtualUsbBus::waitForInput()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle Pipes[] = {Open(PipePath(Dock1, UserIn)), Open(PipePath(Dock1, ControlIn))};
    std::atomic<bool> Wake{false};
    // With no input, no flag and both handles valid, only the time-out can end the wait, and it is
    // reported as false.
    QVERIFY(!FBus->WaitForInput(Pipes, 2, Wake, 20));

    // Runs an action on its own thread after a short delay, so that the wait normally begins
    // first. The caller must join the returned thread before the locals it uses go away.
    auto Later = [](auto Action) {
        return std::thread([Action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Action();
        });
    };
    std::thread Device = Later([this] { FBus->DeviceSend(Dock1, ControlIn, "ACK"); });
    // The minute is far longer than the delay, so a true result shows that the input ended the
    // wait. The data arrives on the second handle, which proves that the whole array is watched.
    QVERIFY(FBus->WaitForInput(Pipes, 2, Wake, 60000));
    Device.join();
    QVERIFY(FBus->WaitForInput(Pipes, 2, Wake, 60000));  // still waiting to be read

    std::uint8_t Data[64];
    std::uint32_t Read = 0;
    // The queue has to be emptied first, or the next wait would end on the old input and say
    // nothing about the flag.
    QVERIFY(FBus->ReadPipe(Pipes[1], Data, sizeof Data, Read));
    std::thread Waker = Later([this, &Wake] {
        // The flag is raised before the call, so a wait that is woken and looks at the flag finds
        // it set. In the other order it could look too early and sleep on.
        Wake = true;
        FBus->WakeInputWaits();
    });
    QVERIFY(FBus->WaitForInput(Pipes, 2, Wake, 60000));
    Waker.join();

    // The bus leaves the flag to the caller; while it stayed raised, the next wait could end
    // because of it and not because of the unplug.
    Wake = false;
    std::thread Unplug = Later([this] { FBus->Unplug(Dock1); });
    // A lost device also ends the wait with true, so true means that a read is worth trying, not
    // that data is there. The read then reports the error.
    QVERIFY(FBus->WaitForInput(Pipes, 2, Wake, 60000));
    Unplug.join();
}

// Supplies a main with an event loop but no GUI. The moc file is included below because the
// Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestVirtualUsbBus)
#include "test_virtual_usb_bus.moc"
