// The in-process USB bus: enumeration, files and pipes, faults, unplugging,
// and use from several threads at once.
#include "platform/UsbDriver.h"
#include "testing/VirtualUsbBus.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using platform::UsbDriver;
using platform::VirtualUsbBus;
using Handle = UsbDriver::Handle;

namespace {

// Dock1 and Dock2 are listed under the first GUID and Zrt under the second. Tests that need two
// devices of one class take the docks, and Zrt checks that a class query leaves other classes out.
const QUuid Kv5Guid = QUuid::fromString(QStringLiteral("{D9A037FA-4214-4A73-8055-CD99EDDED50D}"));
const QUuid ZrtGuid = QUuid::fromString(QStringLiteral("{2C831E0D-E8E9-476A-99F5-6954E3475E6B}"));
// Raw literals keep the backslashes as written, so the path starts with two backslashes, a
// question mark and one more backslash. The case matters as well: openPaths expects the
// upper-cased path not to open.
const QByteArray Dock1 = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa})");
const QByteArray Dock2 = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0002#{d9a037fa})");
const QByteArray Zrt = QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0009#zrt-0001#{2c831e0d})");

// Default pipes: 0 OUT, 1 IN, 2 IN, 3 OUT.
constexpr int UserOut = 0;
// A pipe number is the position of the endpoint in the descriptor set, not its endpoint address.
// Pipe 3, for example, is the endpoint with address 0x02.
constexpr int UserIn = 1;
constexpr int ControlIn = 2;
constexpr int ControlOut = 3;

// Builds the name the bus expects for a pipe: the device path, two backslashes, PIPE and at least
// two upper-case hex digits. Pipe 3 ends in PIPE03, pipe 10 would end in PIPE0A.
QByteArray PipePath(const QByteArray& Device, int Pipe)
{
    return Device + R"(\\PIPE)" + QByteArray::number(Pipe, 16).toUpper().rightJustified(2, '0');
}

// Has the return type std::uint32_t because QCOMPARE wants the same type on both sides; that is
// also why the expected codes are cast throughout.
std::uint32_t LastError()
{
    return platform::GetLastUsbError();
}

}  // namespace

// Qt Test calls init and cleanup around each test function and around each row of a data-driven
// one, so every run starts with its own empty bus. A slot ending in _data fills the table for the
// slot of the same name.
class TestVirtualUsbBus : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultDescriptors();
    void plugAndUnplug();
    void enumerationIsASnapshotInPlugOrder();
    void enumerationErrors();
    void openPaths_data();
    void openPaths();
    void pipesOfMalformedSets_data();
    void pipesOfMalformedSets();
    void descriptorRequest();
    void inPipeReads();
    void outPipeWritesReachTheHandler();
    void handlerMayCallBackIntoTheBus();
    void wrongDirectionAndDeviceFile();
    void readFault_data();
    void readFault();
    void writeFaults();
    void shortWrites_data();
    void shortWrites();
    void openFaults();
    void unplugFailsOpenHandles();
    void closedHandles();
    void installedDriver();
    void concurrentHostAndDevice();
    void transfersKeepTheirEnds();
    void waitForInput();

private:
    // Opens a path that the test expects to exist; see the definition for what happens when it
    // does not.
    Handle Open(const QByteArray& Path);
    std::unique_ptr<VirtualUsbBus> FBus;
};

void TestVirtualUsbBus::init()
{
    FBus = std::make_unique<VirtualUsbBus>();
    // Clears the code left by an earlier test, so that a comparison with LastError cannot pass on
    // an old value.
    platform::SetLastUsbError(0);
}

// Runs after a failed test too, since a failing QVERIFY just returns from the test function.
void TestVirtualUsbBus::cleanup()
{
    // The driver is installed as a plain pointer to the bus, so it has to be taken out before the
    // bus is destroyed. In the other order the platform layer would hold a dangling pointer.
    platform::InstallUsbDriver(nullptr);
    FBus.reset();
}

// Failure gives a warning and InvalidHandle instead of ending the test, because QVERIFY returns
// without a value and cannot stand in a function that returns a Handle. The test then fails at the
// first check that uses the handle.
Handle TestVirtualUsbBus::Open(const QByteArray& Path)
{
    const Handle File = FBus->CreateFile(Path);
    if (File == UsbDriver::InvalidHandle)
        qWarning("cannot open %s: error %u", Path.constData(), LastError());
    return File;
}

// Checks the layout the other tests count on: 9 bytes of configuration, 9 of interface and four
// endpoints of 7 bytes, 9 + 9 + 4 * 7 = 46. The casts to quint8 are needed because char may be
// signed, which would turn 0x81 into a negative number.
void TestVirtualUsbBus::defaultDescriptors()
{
    const QByteArray Set = VirtualUsbBus::DefaultDescriptors(512);
    QCOMPARE(Set.size(), 46);
    QCOMPARE(quint8(Set[0]), quint8(9));
    // Two-byte fields are little-endian. The shift binds tighter than the bitwise or, so this is
    // low | (high << 8).
    QCOMPARE(quint8(Set[2]) | quint8(Set[3]) << 8, 46);  // wTotalLength
    QCOMPARE(quint8(Set[9 + 4]), quint8(4));             // bNumEndpoints
    // Bit 7 of an endpoint address marks an IN endpoint. The order here gives the pipe numbers: 0
    // OUT, 1 IN, 2 IN, 3 OUT.
    const quint8 Addresses[] = {0x01, 0x81, 0x82, 0x02};
    for (int i = 0; i < 4; ++i) {
        // Endpoint descriptors start at 18, after the configuration and the interface, and are 7
        // bytes apart: 18, 25, 32, 39.
        const int At = 18 + 7 * i;
        QCOMPARE(quint8(Set[At]), quint8(7));
        QCOMPARE(quint8(Set[At + 2]), Addresses[i]);
        QCOMPARE(quint8(Set[At + 4]) | quint8(Set[At + 5]) << 8, 512);  // wMaxPacketSize
    }
    // With no argument the packet size is 64, which fits in the low byte at offset 22 of the set.
    QCOMPARE(quint8(VirtualUsbBus::DefaultDescriptors()[18 + 4]), quint8(64));
}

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

void TestVirtualUsbBus::enumerationIsASnapshotInPlugOrder()
{
    // Dock2 goes in before Dock1 so that plug order and alphabetical order differ, and Zrt goes
    // between them to show that a device of another class takes up no index.
    FBus->Plug(Kv5Guid, Dock2);
    FBus->Plug(ZrtGuid, Zrt);
    FBus->Plug(Kv5Guid, Dock1);

    const auto Set = FBus->GetClassDevices(Kv5Guid);
    QVERIFY(Set != UsbDriver::InvalidSet);
    FBus->Unplug(Dock2);  // changes after the query do not reach the set
    FBus->Plug(Kv5Guid, QByteArrayLiteral("late"));

    QByteArray Path;
    // Dock2 is already unplugged here, yet index 0 still names it, because the set was filled at
    // the time of the query.
    QVERIFY(FBus->EnumDeviceInterface(Set, 0));
    QVERIFY(FBus->GetDeviceInterfacePath(Set, 0, Path));
    QCOMPARE(Path, Dock2);
    QVERIFY(FBus->EnumDeviceInterface(Set, 1));
    QVERIFY(FBus->GetDeviceInterfacePath(Set, 1, Path));
    QCOMPARE(Path, Dock1);
    // The first index past the end fails with NO_MORE_ITEMS, which is how a caller's loop tells
    // the end of the list from a real error.
    QVERIFY(!FBus->EnumDeviceInterface(Set, 2));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_NO_MORE_ITEMS));
    FBus->DestroyDeviceInfoList(Set);

    // A fresh query sees the bus as it is now.
    const auto Now = FBus->GetClassDevices(Kv5Guid);
    QVERIFY(FBus->GetDeviceInterfacePath(Now, 0, Path));
    QCOMPARE(Path, Dock1);
    QVERIFY(FBus->GetDeviceInterfacePath(Now, 1, Path));
    QCOMPARE(Path, QByteArrayLiteral("late"));
    QVERIFY(!FBus->EnumDeviceInterface(Now, 2));
    FBus->DestroyDeviceInfoList(Now);

    // A class with no devices gives a valid set with nothing in it. InvalidSet is kept for a query
    // that failed.
    const auto None = FBus->GetClassDevices(QUuid::createUuid());
    QVERIFY(None != UsbDriver::InvalidSet);
    QVERIFY(!FBus->EnumDeviceInterface(None, 0));
    FBus->DestroyDeviceInfoList(None);
}

void TestVirtualUsbBus::enumerationErrors()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->Plug(Kv5Guid, Dock2);
    VirtualUsbBus::Faults F;
    F.DetailUnreadable = true;
    // A fault set belongs to one device path and replaces the one before it, so passing an empty
    // Faults clears everything.
    FBus->SetFaults(Dock1, F);

    const auto Set = FBus->GetClassDevices(Kv5Guid);
    QByteArray Path = QByteArrayLiteral("unchanged");
    QVERIFY(FBus->EnumDeviceInterface(Set, 0));  // listed, but its path cannot be read
    QVERIFY(!FBus->GetDeviceInterfacePath(Set, 0, Path));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_PARAMETER));
    // The output argument keeps its old value on failure, so a caller must look at the result and
    // not at the path.
    QCOMPARE(Path, QByteArrayLiteral("unchanged"));
    // One unreadable entry does not end the listing: a caller can skip index 0 and still get Dock2
    // at index 1.
    QVERIFY(FBus->GetDeviceInterfacePath(Set, 1, Path));
    QCOMPARE(Path, Dock2);
    QVERIFY(!FBus->GetDeviceInterfacePath(Set, 2, Path));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_NO_MORE_ITEMS));
    FBus->DestroyDeviceInfoList(Set);

    // A destroyed set is gone.
    QVERIFY(!FBus->EnumDeviceInterface(Set, 0));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));

    // A refusing device makes every class query fail while it is plugged.
    F = {};
    F.EnumerationFails = true;
    FBus->SetFaults(Dock2, F);
    // Dock2 is not of this class, and the query fails all the same: the fault hits the whole
    // enumeration, not just the class of the faulty device.
    QCOMPARE(FBus->GetClassDevices(ZrtGuid), UsbDriver::InvalidSet);
    QCOMPARE(FBus->GetClassDevices(Kv5Guid), UsbDriver::InvalidSet);
    FBus->Unplug(Dock2);
    // Dock1 still has its DetailUnreadable fault, which spoils reading the path but not the query
    // itself.
    const auto After = FBus->GetClassDevices(Kv5Guid);
    QVERIFY(After != UsbDriver::InvalidSet);
    FBus->DestroyDeviceInfoList(After);
}

// Pins down the exact form of a pipe name: two backslashes, upper-case PIPE, exactly two digits,
// and a number that the device's descriptor set really has.
void TestVirtualUsbBus::openPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("opens");

    QTest::newRow("device") << Dock1 << true;
    QTest::newRow("pipe 0") << PipePath(Dock1, 0) << true;
    QTest::newRow("pipe 3") << PipePath(Dock1, 3) << true;
    // The name is well formed, but the default set has four endpoints, so 3 is the last pipe.
    QTest::newRow("pipe 4: no such endpoint") << PipePath(Dock1, 4) << false;
    QTest::newRow("one digit") << Dock1 + R"(\\PIPE3)" << false;
    QTest::newRow("three digits") << Dock1 + R"(\\PIPE003)" << false;
    QTest::newRow("lower-case name") << Dock1 + R"(\\pipe03)" << false;
    QTest::newRow("single backslash") << Dock1 + R"(\PIPE03)" << false;
    QTest::newRow("unknown device") << QByteArrayLiteral(R"(\\?\usb#nothing)") << false;
    QTest::newRow("pipe of unknown device") << PipePath(QByteArrayLiteral(R"(\\?\usb#nothing)"), 0) << false;
    QTest::newRow("device path with a different case") << Dock1.toUpper() << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestVirtualUsbBus::openPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, opens);
    FBus->Plug(Kv5Guid, Dock1);

    // Calls CreateFile directly, since Open would log a warning for every row that is meant to
    // fail.
    const Handle File = FBus->CreateFile(path);
    QCOMPARE(File != UsbDriver::InvalidHandle, opens);
    if (opens)
        QVERIFY(FBus->CloseHandle(File));
    else
        QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_FILE_NOT_FOUND));
}

// Descriptor sets that are cut short or contradict themselves, each with the number of pipes the
// bus should still find. Offsets refer to the default 46 bytes: interface at 9, endpoints at 18,
// 25, 32 and 39.
void TestVirtualUsbBus::pipesOfMalformedSets_data()
{
    QTest::addColumn<QByteArray>("set");
    QTest::addColumn<int>("pipes");

    const QByteArray Dock = VirtualUsbBus::DefaultDescriptors();
    QTest::newRow("default") << Dock << 4;
    // An empty set given explicitly means no pipes. It is not replaced by the default set that
    // Plug uses when none is passed.
    QTest::newRow("no bytes") << QByteArray() << 0;
    // A walk that steps forward by bLength would stay at offset 0 for ever on this set, so a zero
    // length has to end it.
    QTest::newRow("zero bLength") << QByteArray(46, '\0') << 0;
    // The interface starts at 9 and its endpoint count is at 9 + 4 = 13, so the count is the first
    // byte missing.
    QTest::newRow("cut inside the interface") << Dock.left(13) << 0;
    // Endpoint 3 starts at 39 and its address is at 41. The first 42 bytes include it, the first
    // 41 do not, and that one byte decides whether the pipe exists.
    QTest::newRow("cut inside endpoint 3") << Dock.left(42) << 4;  // its address byte is there
    QTest::newRow("cut before endpoint 3's address") << Dock.left(41) << 3;
    {
        QByteArray Many = Dock;
        // The endpoints found in the data set the limit: four descriptors follow, so there are
        // four pipes whatever the count says.
        Many[9 + 4] = char(200);  // bNumEndpoints far beyond the data
        QTest::newRow("bNumEndpoints beyond the data") << Many << 4;
    }
    {
        // Only the first interface's endpoints are pipes.
        const char Second[] = {9, 4, 1, 0, 1, 0, 0, 0, 0, 7, 5, char(0x83), 2, 64, 0, 0};
        // The size is passed because the array contains zero bytes, at which a plain C string
        // would end. Were its endpoint 0x83 counted, it would become pipe 4.
        QTest::newRow("second interface") << Dock + QByteArray(Second, sizeof Second) << 4;
    }
}

void TestVirtualUsbBus::pipesOfMalformedSets()
{
    QFETCH(QByteArray, set);
    QFETCH(int, pipes);
    // Plugged from a copy of exactly the set's bytes.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1, QByteArray(set.constData(), set.size())));

    // Runs one step past the expected count, so that it checks both that the pipes exist and that
    // the next one does not. With 0 pipes the single pass checks that pipe 0 fails.
    for (int Pipe = 0; Pipe <= pipes; ++Pipe) {
        const Handle File = FBus->CreateFile(PipePath(Dock1, Pipe));
        QCOMPARE(File != UsbDriver::InvalidHandle, Pipe < pipes);
    }
    // None of the handles was closed, so the count equals the number of successful opens.
    QCOMPARE(FBus->OpenPipeCount(Dock1), pipes);
}

void TestVirtualUsbBus::descriptorRequest()
{
    FBus->Plug(Kv5Guid, Dock1);
    const QByteArray Expected = VirtualUsbBus::DefaultDescriptors();
    const Handle Device = Open(Dock1);

    std::uint8_t Buffer[256];
    // The fill pattern shows how far the driver wrote: byte 46, the first after the set, must
    // still be 0xEE.
    std::memset(Buffer, 0xEE, sizeof Buffer);
    std::uint32_t Returned = 999;
    QVERIFY(FBus->DeviceIoControl(Device, 0x00220000, Buffer, 256, 256, Returned));
    QCOMPARE(Returned, std::uint32_t(46));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer), 46), Expected);
    QCOMPARE(Buffer[46], std::uint8_t(0xEE));

    // A smaller output buffer gets the start of the set.
    std::uint8_t Small[10];
    // A buffer that is too small is not an error. The call succeeds with 10 bytes, so a caller has
    // to compare Returned with the length it needs.
    QVERIFY(FBus->DeviceIoControl(Device, 0x00220000, Small, 10, 10, Returned));
    QCOMPARE(Returned, std::uint32_t(10));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Small), 10), Expected.left(10));

    // Another code, or the request on a pipe, is not a function of the driver.
    QVERIFY(!FBus->DeviceIoControl(Device, 0x00220004, Buffer, 256, 256, Returned));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_FUNCTION));
    // Returned still held 10 from the call before, so this shows that a failing request resets it.
    QCOMPARE(Returned, std::uint32_t(0));
    const Handle Pipe = Open(PipePath(Dock1, 0));
    QVERIFY(!FBus->DeviceIoControl(Pipe, 0x00220000, Buffer, 256, 256, Returned));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_FUNCTION));

    // A set longer than the driver's 256 bytes is cut there.
    QByteArray Long = Expected + QByteArray(300, '\x07');
    // The set is 46 + 300 = 346 bytes and the buffer below holds 400, so the cut at 256 comes from
    // the driver and not from the buffer. The header still says 46, so the length of the reply
    // does not follow wTotalLength.
    QVERIFY(FBus->Plug(Kv5Guid, Dock2, Long));
    const Handle Device2 = Open(Dock2);
    std::uint8_t Big[400];
    QVERIFY(FBus->DeviceIoControl(Device2, 0x00220000, Big, 400, 400, Returned));
    QCOMPARE(Returned, std::uint32_t(256));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Big), 256), Long.left(256));

    // The fault.
    VirtualUsbBus::Faults F;
    F.IoControlFails = true;
    // Device was opened before the fault was set: faults act on handles that are already open.
    FBus->SetFaults(Dock1, F);
    QVERIFY(!FBus->DeviceIoControl(Device, 0x00220000, Buffer, 256, 256, Returned));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_GEN_FAILURE));
}

void TestVirtualUsbBus::inPipeReads()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle In = Open(PipePath(Dock1, ControlIn));

    std::uint8_t Data[64];
    std::uint32_t Read = 99;
    // A read does not block on an empty pipe. Callers that want to wait use WaitForInput.
    QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Read));  // nothing waiting: success, 0 bytes
    QCOMPARE(Read, std::uint32_t(0));

    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("ACK"));
    // The length is given because of the zero byte inside: 3 + 5 makes the 8 bytes pending.
    FBus->DeviceSend(Dock1, ControlIn, QByteArray("EVT\0x", 5));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(8));
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(0));  // pipes are separate

    // DeviceSend joins its data into one stream, so this read takes ACK and runs on into the next
    // send. That leaves T, the zero byte and x. DeviceSendTransfer, in contrast, keeps the
    // boundaries.
    QVERIFY(FBus->ReadFile(In, Data, 5, Read));  // at most the requested length
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Read)), QByteArrayLiteral("ACKEV"));
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(3));
    QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Read));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Read)), QByteArray("T\0x", 3));
    QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Read));
    QCOMPARE(Read, std::uint32_t(0));

    // The queue belongs to the pipe, not to one open file of it.
    FBus->DeviceSend(Dock1, ControlIn, QByteArrayLiteral("RST"));
    const Handle Again = Open(PipePath(Dock1, ControlIn));
    QVERIFY(FBus->ReadFile(Again, Data, sizeof Data, Read));
    QCOMPARE(Read, std::uint32_t(3));

    // Device sends to an OUT pipe or a missing pipe go nowhere.
    FBus->DeviceSend(Dock1, ControlOut, QByteArrayLiteral("x"));
    FBus->DeviceSend(Dock1, 9, QByteArrayLiteral("x"));
    // Pending answers 0 both for an OUT pipe and for a pipe that does not exist, so a 0 does not
    // prove that the pipe is there.
    QCOMPARE(FBus->Pending(Dock1, ControlOut), qsizetype(0));
    QCOMPARE(FBus->Pending(Dock1, 9), qsizetype(0));
}

void TestVirtualUsbBus::outPipeWritesReachTheHandler()
{
    FBus->Plug(Kv5Guid, Dock1);
    QList<QPair<int, QByteArray>> Seen;
    // The handler keeps a reference to Seen, so no write may reach the device once Seen is out of
    // scope.
    FBus->SetOutHandler(Dock1, [&Seen](int Pipe, const QByteArray& Bytes) { Seen.append({Pipe, Bytes}); });

    const Handle Control = Open(PipePath(Dock1, ControlOut));
    const Handle User = Open(PipePath(Dock1, UserOut));
    std::uint32_t Written = 0;
    QVERIFY(FBus->WriteFile(Control, reinterpret_cast<const std::uint8_t*>("LDK"), 3, Written));
    QCOMPARE(Written, std::uint32_t(3));
    QVERIFY(FBus->WriteFile(User, reinterpret_cast<const std::uint8_t*>("\x00\x01"), 2, Written));
    QVERIFY(FBus->WriteFile(Control, reinterpret_cast<const std::uint8_t*>("ERS"), 3, Written));
    // Returns success with a null buffer and does not call the handler, which is why Seen holds
    // three entries after four writes.
    QVERIFY(FBus->WriteFile(Control, nullptr, 0, Written));  // an empty write moves nothing
    QCOMPARE(Written, std::uint32_t(0));

    // Written joins everything sent to one pipe, while the handler gets each write on its own. The
    // write to the user pipe in between does not show up here.
    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArrayLiteral("LDKERS"));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray("\x00\x01", 2));
    QCOMPARE(FBus->Written(Dock1, UserIn), QByteArray());
    QCOMPARE(Seen.size(), 3);
    QCOMPARE(Seen[0], qMakePair(ControlOut, QByteArrayLiteral("LDK")));
    QCOMPARE(Seen[1], qMakePair(UserOut, QByteArray("\x00\x01", 2)));
    QCOMPARE(Seen[2], qMakePair(ControlOut, QByteArrayLiteral("ERS")));

    // Without a handler the bytes are still recorded.
    FBus->SetOutHandler(Dock1, nullptr);
    QVERIFY(FBus->WriteFile(Control, reinterpret_cast<const std::uint8_t*>("RST"), 3, Written));
    // The count stays at 3 because a null handler takes the old one out.
    QCOMPARE(Seen.size(), 3);
    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArrayLiteral("LDKERSRST"));
}

// The handler runs inside WriteFile, on the writer's thread. The bus therefore must not hold a
// non-recursive lock while calling it, or the calls back into the bus would deadlock.
void TestVirtualUsbBus::handlerMayCallBackIntoTheBus()
{
    // A device that answers every command at once, from inside the handler.
    FBus->Plug(Kv5Guid, Dock1);
    VirtualUsbBus* Bus = FBus.get();
    FBus->SetOutHandler(Dock1, [Bus](int, const QByteArray& Bytes) {
        Bus->DeviceSend(Dock1, ControlIn, "ACK" + Bytes);
        // The bytes are recorded before the handler is called. A failing QCOMPARE in here returns
        // from the lambda alone; the test is marked as failed but goes on.
        QCOMPARE(Bus->Written(Dock1, ControlOut).right(Bytes.size()), Bytes);
    });

    const Handle Out = Open(PipePath(Dock1, ControlOut));
    const Handle In = Open(PipePath(Dock1, ControlIn));
    std::uint32_t Count = 0;
    QVERIFY(FBus->WriteFile(Out, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Count));
    std::uint8_t Data[16];
    // No wait is needed: the reply was queued before WriteFile returned.
    QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Count));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Data), int(Count)), QByteArrayLiteral("ACKENQ"));

    // Even unplugging from inside the handler works.
    FBus->SetOutHandler(Dock1, [Bus](int, const QByteArray&) { Bus->Unplug(Dock1); });
    // The write still reports success, although the device is gone by the time the call returns.
    QVERIFY(FBus->WriteFile(Out, reinterpret_cast<const std::uint8_t*>("RST"), 3, Count));
    QVERIFY(!FBus->IsPlugged(Dock1));
}

// Two different refusals: a pipe used in the wrong direction gives INVALID_PARAMETER, while
// reading or writing the device file, which has no data of its own, gives INVALID_FUNCTION.
void TestVirtualUsbBus::wrongDirectionAndDeviceFile()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->DeviceSend(Dock1, UserIn, QByteArrayLiteral("data"));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    const Handle In = Open(PipePath(Dock1, UserIn));
    const Handle Device = Open(Dock1);
    std::uint8_t Data[8] = {'a', 'b'};
    // Starts at a value no call would return, so the check below shows that a failed read sets the
    // count to 0.
    std::uint32_t Count = 99;

    QVERIFY(!FBus->ReadFile(Out, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_PARAMETER));
    QCOMPARE(Count, std::uint32_t(0));
    QVERIFY(!FBus->WriteFile(In, Data, 2, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_PARAMETER));
    QVERIFY(!FBus->ReadFile(Device, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_FUNCTION));
    QVERIFY(!FBus->WriteFile(Device, Data, 2, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_FUNCTION));

    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(4));  // nothing taken
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray());
}

void TestVirtualUsbBus::readFault_data()
{
    QTest::addColumn<int>("goodReads");
    QTest::addColumn<std::uint32_t>("error");

    // The cast is required: Qt Test checks at run time that each value has exactly the type
    // declared for its column.
    QTest::newRow("first read fails") << 0 << std::uint32_t(platform::USB_ERROR_GEN_FAILURE);
    QTest::newRow("after two good reads") << 2 << std::uint32_t(platform::USB_ERROR_GEN_FAILURE);
    QTest::newRow("own error code") << 1 << std::uint32_t(platform::USB_ERROR_DEVICE_NOT_CONNECTED);
}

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
    // Counts the successful reads allowed before the fault begins. With 2, reads one and two work
    // and the third and later ones fail.
    F.ReadFailsAfter = goodReads;
    F.ReadError = error;
    FBus->SetFaults(Dock1, F);

    std::uint8_t Data[2];
    std::uint32_t Read = 0;
    for (int i = 0; i < goodReads; ++i) {
        QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Read));
        QCOMPARE(Read, std::uint32_t(2));
    }
    for (int i = 0; i < 2; ++i) {  // it keeps failing
        Read = 99;
        QVERIFY(!FBus->ReadFile(In, Data, sizeof Data, Read));
        QCOMPARE(LastError(), error);
        QCOMPARE(Read, std::uint32_t(0));
    }
    // Each good read takes 2 of the 10 bytes, so 10, 8 or 6 remain for 0, 1 or 2 good reads.
    QCOMPARE(FBus->Pending(Dock1, ControlIn), qsizetype(10 - 2 * goodReads));  // failed reads take nothing

    QVERIFY(FBus->ReadFile(Other, Data, sizeof Data, Read));  // other pipes are not affected
    QCOMPARE(Read, std::uint32_t(2));

    FBus->SetFaults(Dock1, {});
    // Once the fault is cleared the same handle works again, without being reopened.
    QVERIFY(FBus->ReadFile(In, Data, sizeof Data, Read));
}

void TestVirtualUsbBus::writeFaults()
{
    FBus->Plug(Kv5Guid, Dock1);
    int Calls = 0;
    FBus->SetOutHandler(Dock1, [&Calls](int, const QByteArray&) { ++Calls; });
    const Handle Control = Open(PipePath(Dock1, ControlOut));
    const Handle User = Open(PipePath(Dock1, UserOut));

    VirtualUsbBus::Faults F;
    F.WriteFailsOnPipe = ControlOut;
    F.WriteError = platform::USB_ERROR_ACCESS_DENIED;
    FBus->SetFaults(Dock1, F);

    std::uint32_t Written = 99;
    QVERIFY(!FBus->WriteFile(Control, reinterpret_cast<const std::uint8_t*>("LDK"), 3, Written));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_ACCESS_DENIED));
    QCOMPARE(Written, std::uint32_t(0));
    QCOMPARE(FBus->Written(Dock1, ControlOut), QByteArray());
    // A failed write leaves no trace on the device side: nothing is recorded and the handler is
    // not called.
    QCOMPARE(Calls, 0);

    QVERIFY(FBus->WriteFile(User, reinterpret_cast<const std::uint8_t*>("ok"), 2, Written));
    QCOMPARE(Calls, 1);
}

void TestVirtualUsbBus::shortWrites_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("moved");

    // A limit of 0 is a real limit. The fault is switched on by naming the pipe, not by a non-zero
    // byte count.
    QTest::newRow("moves nothing") << 0 << 0;
    QTest::newRow("moves 3 of 10") << 3 << 3;
    // The count moved is the smaller of limit and length, here 10.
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
    // A short write is reported as success, so Written is the one sign that bytes were left over.
    QVERIFY(FBus->WriteFile(User, reinterpret_cast<const std::uint8_t*>("0123456789"), 10, Written));
    QCOMPARE(Written, std::uint32_t(moved));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("0123456789").left(moved));
    // The handler sees just the bytes that moved, and is not called at all when none did.
    QCOMPARE(Seen, moved > 0 ? QList<QByteArray>{QByteArrayLiteral("0123456789").left(moved)} : QList<QByteArray>{});

    // The other OUT pipe writes everything.
    const Handle Control = Open(PipePath(Dock1, ControlOut));
    QVERIFY(FBus->WriteFile(Control, reinterpret_cast<const std::uint8_t*>("0123456789"), 10, Written));
    QCOMPARE(Written, std::uint32_t(10));
}

void TestVirtualUsbBus::openFaults()
{
    FBus->Plug(Kv5Guid, Dock1);
    VirtualUsbBus::Faults F;
    F.PipeOpenFails = ControlIn;
    F.DeviceOpenFails = true;
    FBus->SetFaults(Dock1, F);

    // A refused open gives ACCESS_DENIED, which sets it apart from FILE_NOT_FOUND for a path that
    // is not there.
    QCOMPARE(FBus->CreateFile(Dock1), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_ACCESS_DENIED));
    QCOMPARE(FBus->CreateFile(PipePath(Dock1, ControlIn)), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_ACCESS_DENIED));
    for (int Pipe : {UserOut, UserIn, ControlOut})
        QVERIFY(FBus->CreateFile(PipePath(Dock1, Pipe)) != UsbDriver::InvalidHandle);
    // DeviceOpenFails does not touch the pipes, and the handles opened in the loop are still open,
    // so three of the four count.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 3);

    FBus->SetFaults(Dock1, {});
    QVERIFY(FBus->CreateFile(PipePath(Dock1, ControlIn)) != UsbDriver::InvalidHandle);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 4);
}

void TestVirtualUsbBus::unplugFailsOpenHandles()
{
    FBus->Plug(Kv5Guid, Dock1);
    FBus->Plug(Kv5Guid, Dock2);
    const Handle Device = Open(Dock1);
    const Handle In = Open(PipePath(Dock1, UserIn));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    const Handle OtherDock = Open(PipePath(Dock2, UserIn));
    std::uint32_t Count = 0;
    QVERIFY(FBus->WriteFile(Out, reinterpret_cast<const std::uint8_t*>("before"), 6, Count));
    // Leaves unread input behind, to show below that an unplugged device fails the read instead of
    // handing out what was queued.
    FBus->DeviceSend(Dock1, UserIn, QByteArrayLiteral("waiting"));

    FBus->Unplug(Dock1);

    std::uint8_t Data[64];
    QVERIFY(!FBus->ReadFile(In, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(!FBus->WriteFile(Out, Data, 1, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(!FBus->DeviceIoControl(Device, 0x00220000, Data, 64, 64, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(FBus->ReadFile(OtherDock, Data, sizeof Data, Count));  // the other dock is untouched

    // Gone from the list and from the file system.
    const auto Set = FBus->GetClassDevices(Kv5Guid);
    QByteArray Path;
    // Dock2 moves up to index 0 in a fresh query, as Dock1 is no longer listed.
    QVERIFY(FBus->GetDeviceInterfacePath(Set, 0, Path));
    QCOMPARE(Path, Dock2);
    QVERIFY(!FBus->EnumDeviceInterface(Set, 1));
    FBus->DestroyDeviceInfoList(Set);
    QCOMPARE(FBus->CreateFile(Dock1), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_FILE_NOT_FOUND));
    QCOMPARE(FBus->CreateFile(PipePath(Dock1, UserIn)), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_FILE_NOT_FOUND));

    // What it saw stays readable; its handles still count until closed.
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArrayLiteral("before"));
    // In and Out count, Device does not, since it is no pipe. An owner must close its handles even
    // after the device has gone.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 2);
    QVERIFY(FBus->CloseHandle(In));
    QVERIFY(FBus->CloseHandle(Out));
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);

    // Plugged again it is a new device; the old device file stays dead.
    QVERIFY(FBus->Plug(Kv5Guid, Dock1));
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(0));
    QCOMPARE(FBus->Written(Dock1, UserOut), QByteArray());
    // A handle is bound to the device it was opened on, not to the path, so plugging in the same
    // path does not revive it.
    QVERIFY(!FBus->DeviceIoControl(Device, 0x00220000, Data, 64, 64, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_DEVICE_NOT_CONNECTED));
    const Handle Fresh = Open(PipePath(Dock1, UserIn));
    QVERIFY(FBus->ReadFile(Fresh, Data, sizeof Data, Count));
    // In and Out were closed above, so Fresh is the one open pipe.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 1);
}

void TestVirtualUsbBus::closedHandles()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle Device = Open(Dock1);
    const Handle In = Open(PipePath(Dock1, UserIn));
    const Handle Out = Open(PipePath(Dock1, UserOut));
    QVERIFY(Device != In && In != Out && Device != Out);
    QCOMPARE(FBus->OpenPipeCount(Dock1), 2);  // the device file is not a pipe

    QVERIFY(FBus->CloseHandle(In));
    QVERIFY(FBus->CloseHandle(Out));
    QVERIFY(FBus->CloseHandle(Device));
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);

    std::uint8_t Data[8] = {};
    std::uint32_t Count = 0;
    // A closed handle gives INVALID_HANDLE, while an open handle of an unplugged device gives
    // DEVICE_NOT_CONNECTED. Callers can tell the two apart by the code.
    QVERIFY(!FBus->ReadFile(In, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->WriteFile(Out, Data, 1, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->DeviceIoControl(Device, 0x00220000, Data, 8, 8, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));
    // Closing twice is reported as an error, unlike unplugging twice.
    QVERIFY(!FBus->CloseHandle(In));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));
    QVERIFY(!FBus->ReadFile(UsbDriver::InvalidHandle, Data, sizeof Data, Count));
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_INVALID_HANDLE));

    // A new file never gets a closed file's handle.
    const Handle Again = Open(PipePath(Dock1, UserIn));
    // Since the numbers are not reused, a stale handle kept somewhere cannot reach a file opened
    // later.
    QVERIFY(Again != In && Again != Out && Again != Device);
}

void TestVirtualUsbBus::installedDriver()
{
    // With nothing installed there is still a driver object to call, one on which opening fails,
    // so callers need no null check.
    UsbDriver& Null = platform::CurrentUsbDriver();
    QVERIFY(dynamic_cast<VirtualUsbBus*>(&Null) == nullptr);
    QCOMPARE(Null.CreateFile(Dock1), UsbDriver::InvalidHandle);
    QCOMPARE(LastError(), std::uint32_t(platform::USB_ERROR_FILE_NOT_FOUND));

    platform::InstallUsbDriver(FBus.get());
    // The cast gives both sides the type UsbDriver*, as QCOMPARE needs.
    QCOMPARE(&platform::CurrentUsbDriver(), static_cast<UsbDriver*>(FBus.get()));
    platform::InstallUsbDriver(nullptr);
    // Passing nullptr brings back the very same object, not another one like it.
    QCOMPARE(&platform::CurrentUsbDriver(), &Null);
}

// A host thread opening, writing, reading and listing while a device thread
// plugs, unplugs and sends. Errors the host may meet are the ones of a
// device coming and going; nothing else.
void TestVirtualUsbBus::concurrentHostAndDevice()
{
    VirtualUsbBus& Bus = *FBus;
    platform::InstallUsbDriver(&Bus);
    constexpr int HostRounds = 3000;
    constexpr int DeviceRounds = 300;

    // Keeps the device thread going until the host has finished all its rounds, so the host meets
    // a changing bus to the end.
    std::atomic<bool> HostDone{false};
    std::atomic<long> BytesWritten{0};
    std::atomic<long> Echoed{0};
    std::atomic<long> BytesRead{0};
    std::mutex ErrorsLock;
    std::set<std::uint32_t> Errors;

    // The host collects error codes instead of using QVERIFY, which on this thread would merely
    // return from the lambda. The main thread judges them after the join.
    std::thread Host([&] {
        UsbDriver& Driver = platform::CurrentUsbDriver();
        std::set<std::uint32_t> Seen;
        for (int Round = 0; Round < HostRounds; ++Round) {
            const Handle Out = Driver.CreateFile(PipePath(Dock1, ControlOut));
            if (Out == UsbDriver::InvalidHandle)
                Seen.insert(platform::GetLastUsbError());
            const Handle In = Driver.CreateFile(PipePath(Dock1, ControlIn));
            if (In == UsbDriver::InvalidHandle)
                Seen.insert(platform::GetLastUsbError());
            std::uint32_t Count = 0;
            // The device may have been unplugged since the open, so a valid handle does not mean
            // the write will succeed.
            if (Out != UsbDriver::InvalidHandle) {
                if (Driver.WriteFile(Out, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Count))
                    BytesWritten += Count;
                else
                    Seen.insert(platform::GetLastUsbError());
            }
            if (In != UsbDriver::InvalidHandle) {
                std::uint8_t Data[64];
                if (Driver.ReadFile(In, Data, sizeof Data, Count))
                    BytesRead += Count;
                else
                    Seen.insert(platform::GetLastUsbError());
            }
            // Listing is done in one round of 16, rounds 0 to 2992, which makes 188 times. Its
            // results are ignored, as the device may vanish between any two calls.
            if (Round % 16 == 0) {
                const auto Set = Driver.GetClassDevices(Kv5Guid);
                QByteArray Path;
                for (std::uint32_t i = 0; Driver.EnumDeviceInterface(Set, i); ++i)
                    Driver.GetDeviceInterfacePath(Set, i, Path);
                Driver.DestroyDeviceInfoList(Set);
            }
            // Both handles are closed each round, whether or not their device is still there.
            for (Handle File : {Out, In})
                if (File != UsbDriver::InvalidHandle)
                    Driver.CloseHandle(File);
        }
        std::lock_guard Lock(ErrorsLock);
        Errors = Seen;
        HostDone = true;
    });

    std::thread Device([&] {
        // Runs at least DeviceRounds times and then for as long as the host needs.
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
            // Offers the host a chance to run while the device is plugged in and has a handler.
            std::this_thread::yield();
            // Every round ends unplugged, which is why IsPlugged must be false after the join.
            Bus.Unplug(Dock1);
        }
    });

    // Both threads must have ended before Errors and the counters are read, and before the
    // lambdas' captured locals go out of scope.
    Host.join();
    Device.join();
    qInfo("host wrote %ld bytes and read %ld; the device echoed %ld", BytesWritten.load(), BytesRead.load(),
          Echoed.load());

    // The first code comes from opening while the device is away, the second from using a handle
    // whose device was unplugged after the open.
    const std::set<std::uint32_t> Expected{platform::USB_ERROR_FILE_NOT_FOUND,
                                           platform::USB_ERROR_DEVICE_NOT_CONNECTED};
    for (std::uint32_t Error : Errors)
        QVERIFY2(Expected.count(Error) == 1, qPrintable(QStringLiteral("unexpected error %1").arg(Error)));
    // Not an equality: a write that arrives between Plug and SetOutHandler succeeds without an
    // echo. BytesRead has no such bound, because the EVT messages are read as well.
    QVERIFY(Echoed <= BytesWritten);
    QVERIFY(!Bus.IsPlugged(Dock1));

    // Afterwards the bus still works as a whole.
    QVERIFY(Bus.Plug(Kv5Guid, Dock1));
    Bus.SetOutHandler(Dock1, [&Bus](int, const QByteArray& Bytes) { Bus.DeviceSend(Dock1, ControlIn, Bytes); });
    const Handle Out = Open(PipePath(Dock1, ControlOut));
    const Handle In = Open(PipePath(Dock1, ControlIn));
    std::uint32_t Count = 0;
    QVERIFY(Bus.WriteFile(Out, reinterpret_cast<const std::uint8_t*>("RST"), 3, Count));
    std::uint8_t Data[8];
    QVERIFY(Bus.ReadFile(In, Data, sizeof Data, Count));
    // Exactly RST: no EVT or ENQ from the earlier rounds is left in the queue of the newly plugged
    // device.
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
    FBus->DeviceSendTransfer(Dock1, UserIn, QByteArray(8, 'k'));
    FBus->DeviceSendTransfer(Dock1, UserIn, QByteArrayLiteral("EVT"));
    // 3 + 8 + 3 = 14. The ends of transfers are kept but do not count as bytes.
    QCOMPARE(FBus->Pending(Dock1, UserIn), qsizetype(14));

    std::uint8_t Data[64];
    QList<std::uint32_t> Reads;
    for (int i = 0; i < 5; ++i) {
        std::uint32_t Read = 99;
        QVERIFY(FBus->ReadFile(In, Data, 8, Read));
        Reads << Read;
    }
    // ACK ends its read early with 3. The 8-byte transfer fills the 8-byte read exactly, so its
    // end comes as a separate 0. EVT gives 3, and the last 0 is simply an empty pipe, so a 0 by
    // itself does not say which case it is. The extra parentheses keep the commas from splitting
    // the macro's arguments.
    QCOMPARE(Reads, (QList<std::uint32_t>{3, 8, 0, 3, 0}));
}

// The wait ends when input comes, when the caller's flag is raised and
// WakeInputWaits called, when a waited-on handle fails; otherwise at its time-out.
void TestVirtualUsbBus::waitForInput()
{
    FBus->Plug(Kv5Guid, Dock1);
    const Handle Files[] = {Open(PipePath(Dock1, UserIn)), Open(PipePath(Dock1, ControlIn))};
    std::atomic<bool> Wake{false};
    // Nothing is queued and the flag is down, so this returns false after 20 ms.
    QVERIFY(!FBus->WaitForInput(Files, 2, Wake, 20));

    // Runs an action on its own thread after 20 ms, by which time the main thread is normally
    // inside the wait. The caller must join the thread it gets back.
    auto Later = [](auto Action) {
        return std::thread([Action] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Action();
        });
    };
    std::thread Device = Later([this] { FBus->DeviceSend(Dock1, ControlIn, "ACK"); });
    // The time-out is far longer than the delay, so a true result comes from the event. The input
    // is on the second handle, which shows that all handles passed in are watched.
    QVERIFY(FBus->WaitForInput(Files, 2, Wake, 60000));
    Device.join();
    QVERIFY(FBus->WaitForInput(Files, 2, Wake, 60000));  // still waiting to be read

    std::uint8_t Data[64];
    std::uint32_t Read = 0;
    // Empties the pipe; otherwise the next wait would end at once on the old input and not test
    // the flag.
    QVERIFY(FBus->ReadFile(Files[1], Data, sizeof Data, Read));
    std::thread Waker = Later([this, &Wake] {
        // The flag goes up before the wake call. The other way round, a waiter could wake, find
        // the flag still down and go back to sleep.
        Wake = true;
        FBus->WakeInputWaits();
    });
    QVERIFY(FBus->WaitForInput(Files, 2, Wake, 60000));
    Waker.join();

    // A raised flag ends every wait at once, so it has to be lowered before the unplug case.
    Wake = false;
    std::thread Unplug = Later([this] { FBus->Unplug(Dock1); });
    // True does not promise data: here the wait ends because the handles failed. The caller learns
    // which it was from the next read.
    QVERIFY(FBus->WaitForInput(Files, 2, Wake, 60000));
    Unplug.join();
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because a class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TestVirtualUsbBus)
#include "test_virtual_usb_bus.moc"
