// Device list, descriptor table and error text of the USB unit, against the
// virtual bus.
#include "usb/USB.h"

#include "testing/RecordingMessageSink.h"
#include "testing/VirtualUsbBus.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QtTest>

#include <cstring>
#include <memory>
#include <thread>

using kv5usb::VirtualUsbBus;

namespace {

// Checks the device list, descriptor index and error text by comparing them with fixed expected
// values. Each test plugs device paths into a fresh virtual bus that init() installs as the
// current driver, may attach faults to a path, then calls the public USB functions. Descriptor
// sets are assembled from small byte builders, and one shared comparison checks the resulting
// offsets, counts and end position. The installed driver and the last error outlive a single test,
// so init() and cleanup() must set and clear them around each one.
const QByteArray Dock1 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa-4214-4a73-8055-cd99eded50d})");
const QByteArray Dock2 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0002#{d9a037fa-4214-4a73-8055-cd99eded50d})");
const QByteArray Dock3 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0003#{d9a037fa-4214-4a73-8055-cd99eded50d})");
const QByteArray ZrtUnit =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0009#zrt-0001#{2c831e0d-e8e9-476a-99f5-6954e3475e6b})");

// Bytes the walk must never take for descriptor data: 7 reads as a plausible
// bLength and bNumEndpoints, so a walk that strays past the returned bytes
// records descriptors it should not.
constexpr std::uint8_t Poison = 0x07;

// Builds the 9-byte configuration descriptor with wTotalLength low byte first, so a total of 297
// becomes 0x29, 0x01. Length changes only the bLength byte and never the number of bytes produced,
// which lets a row state a false bLength.
QByteArray Configuration(int TotalLength, std::uint8_t Length = 9)
{
    // The char casts are needed: braces reject narrowing from int, and 0x80 does not fit where
    // char is signed.
    const char Bytes[] = {char(Length), 2, char(TotalLength & 0xFF), char(TotalLength >> 8), 1, 1, 0, char(0x80), 50};
    // The explicit size matters because the descriptor contains zero bytes; without it the copy
    // would stop at the first one.
    return QByteArray(Bytes, sizeof Bytes);
}

// NumEndpoints lands at offset 4 and is only a claim: the caller appends the endpoint descriptors
// itself, so the two can be made to disagree.
QByteArray Interface(int NumEndpoints, std::uint8_t Length = 9)
{
    const char Bytes[] = {char(Length), 4, 0, 0, char(NumEndpoints), char(0xFF), 0, 0, 0};
    return QByteArray(Bytes, sizeof Bytes);
}

// The address sits at offset 2, where bit 7 marks an IN endpoint. A Length of 0 still yields seven
// bytes, only with a false bLength.
QByteArray Endpoint(std::uint8_t Address, std::uint8_t Length = 7)
{
    const char Bytes[] = {char(Length), 5, char(Address), 2, 64, 0, 0};
    return QByteArray(Bytes, sizeof Bytes);
}

// A configuration descriptor with the given body and the body's true total length.
QByteArray Set(const QByteArray& Body)
{
    // The 9 is the configuration descriptor's own size, which wTotalLength includes: four
    // endpoints behind one interface give 9 + 9 + 28 = 46.
    return Configuration(9 + int(Body.size())) + Body;
}

// Addresses count up from 1 and alternate in direction: 0x01, 0x82, 0x03, 0x84 and so on. Each
// descriptor is 7 bytes, hence the step of 7 in the expected offsets.
QByteArray Endpoints(int Count)
{
    QByteArray Bytes;
    for (int i = 0; i < Count; ++i)
        Bytes += Endpoint(std::uint8_t(i % 2 ? 0x80 | (i + 1) : i + 1));
    return Bytes;
}

// All nine endpoint slots: the given offsets, then empty ones.
QList<int> EndpointSlots(QList<int> Offsets)
{
    // Padding to the full slot count makes the later comparison cover unused slots too, so a stray
    // write into one of them fails the test.
    while (Offsets.size() < TUSBDeviceInfo::MaxEndpoints)
        Offsets << TUSBDeviceInfo::Empty;
    return Offsets;
}

// Offsets of equally sized descriptors: Range(18, 7, 3) gives 18, 25, 32.
QList<int> Range(int First, int Step, int Count)
{
    QList<int> Offsets;
    for (int i = 0; i < Count; ++i)
        Offsets << First + i * Step;
    return Offsets;
}

// Compares a whole index with the expected one. Interfaces lists only the offsets found, while
// Slots must name every endpoint slot. A failing QCOMPARE returns from this helper only, so a
// caller that must not go on has to ask QTest::currentTestFailed().
void CompareInfo(const TUSBDeviceInfo& Info, const QList<int>& Interfaces, const QList<int>& Slots, int EndpointCount,
                 int End, int Length)
{
    QCOMPARE(Info.Config, 0);
    QCOMPARE(Info.InterfaceCount, int(Interfaces.size()));
    // Interface offsets are stored from index 1, so entry 0 has to stay empty; the loop below
    // therefore reads the expected list at i - 1.
    QCOMPARE(Info.Interfaces[0], TUSBDeviceInfo::Empty);
    for (int i = 1; i <= TUSBDeviceInfo::MaxInterfaces; ++i)
        QCOMPARE(Info.Interfaces[std::size_t(i)], i <= Interfaces.size() ? Interfaces[i - 1] : TUSBDeviceInfo::Empty);
    QCOMPARE(QList<int>(Info.Endpoints.begin(), Info.Endpoints.end()), Slots);
    // Not the number of filled slots: with two interfaces it is the count for the last one, while
    // higher slots may still hold offsets of an earlier one.
    QCOMPARE(Info.EndpointCount, EndpointCount);
    QCOMPARE(Info.End, End);
    // Length is the number of bytes available to the walk, capped at 256, whereas End is where the
    // walk stopped. The two differ for cut or malformed sets.
    QCOMPARE(Info.Length, Length);
}

}  // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot ending in _data supplies the rows for the slot of the same name without that suffix, and
// init() and cleanup() run around every row, so each row starts with an empty bus.
class TestUsbEnumeration : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listWithNoDevice();
    void listTwoDocksInPlugOrder();
    void listSkipsUnreadableDetail();
    void listWhenEnumerationFails();
    void listWithoutInstalledDriver();

    void interfaceGuids_data();
    void interfaceGuids();
    void ioControlCode();

    void deviceInfoOfDefaultDock();
    void descriptorWalk_data();
    void descriptorWalk();
    void deviceThatCannotBeOpened_data();
    void deviceThatCannotBeOpened();
    void descriptorRequestFails();

    void lastErrorText_data();
    void lastErrorText();
    void lastErrorIsPerThread();

private:
    // Owns the bus, while the USB unit is handed only a raw pointer to it. The pointer must be
    // withdrawn before this is reset.
    std::unique_ptr<VirtualUsbBus> FBus;
};

void TestUsbEnumeration::init()
{
    FBus = std::make_unique<VirtualUsbBus>();
    kv5usb::UseUsbDriver(FBus.get());
    // The last error belongs to the thread and would otherwise carry over from the previous test
    // or row.
    kv5usb::SetLastUsbError(0);
}

void TestUsbEnumeration::cleanup()
{
    // Must come before the reset, or the USB unit would keep a pointer to a destroyed bus.
    kv5usb::UseUsbDriver(nullptr);
    FBus.reset();
}

// --- device list -----------------------------------------------------------------

void TestUsbEnumeration::listWithNoDevice()
{
    FBus->Plug(ZRTInterfaceGuid, ZrtUnit);  // another model does not count
    QStringList List{QStringLiteral("left over")};
    // The result is a status and not a count: 0 also comes back when two devices are listed. The
    // old list content has to go even when nothing is found.
    QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
    QVERIFY(List.isEmpty());
}

void TestUsbEnumeration::listTwoDocksInPlugOrder()
{
    // Plugged out of name order: the list keeps the driver's order.
    QVERIFY(FBus->Plug(VeltronaKV5InterfaceGuid, Dock2));
    QVERIFY(FBus->Plug(ZRTInterfaceGuid, ZrtUnit));
    QVERIFY(FBus->Plug(VeltronaKV5InterfaceGuid, Dock1));

    QStringList List{QStringLiteral("left over")};
    QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
    QCOMPARE(List, QStringList({QString::fromLatin1(Dock2), QString::fromLatin1(Dock1)}));
    QCOMPARE(List.first().toLatin1(), Dock2);  // the full path, byte for byte

    // The same list is reused, so this also shows that a second call replaces the entries of the
    // first instead of appending.
    QCOMPARE(GetUSBDeviceList(ZRTInterfaceGuid, List), 0);
    QCOMPARE(List, QStringList{QString::fromLatin1(ZrtUnit)});
}

void TestUsbEnumeration::listSkipsUnreadableDetail()
{
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1);
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock2);
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock3);
    VirtualUsbBus::Faults F;
    // The fault sits on the first device plugged, so the test fails if an unreadable entry ends
    // the enumeration instead of being passed over.
    F.DetailUnreadable = true;
    FBus->SetFaults(Dock1, F);

    QStringList List;
    QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
    QCOMPARE(List, QStringList({QString::fromLatin1(Dock2), QString::fromLatin1(Dock3)}));
}

void TestUsbEnumeration::listWhenEnumerationFails()
{
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1);
    VirtualUsbBus::Faults F;
    F.EnumerationFails = true;
    FBus->SetFaults(Dock1, F);

    QStringList List{QString::fromLatin1(Dock1)};
    // Here the result is -1, unlike the 0 for an empty bus, and the list is emptied all the same,
    // so a caller cannot mistake old entries for present devices.
    QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), -1);
    QVERIFY(List.isEmpty());
}

void TestUsbEnumeration::listWithoutInstalledDriver()
{
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1);
    // Replaces the bus that init() installed; Dock1 stays plugged there but can no longer be
    // found.
    kv5usb::UseUsbDriver(nullptr);  // the stand-in finds nothing and opens nothing

    QStringList List{QStringLiteral("left over")};
    QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
    QVERIFY(List.isEmpty());
    QCOMPARE(kv5usb::CurrentUsbDriver().OpenPipe(kv5usb::MakePipePath(Dock1, 0)), kv5usb::UsbDriver::InvalidHandle);
    QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));
}

// --- constants -------------------------------------------------------------------

void TestUsbEnumeration::interfaceGuids_data()
{
    QTest::addColumn<int>("ordinal");
    QTest::addColumn<QString>("guid");

    const QString Zrt = QStringLiteral("{2C831E0D-E8E9-476A-99F5-6954E3475E6B}");
    QTest::newRow("tpArdentrix") << 0 << "{6EE29A82-690F-11D8-A041-0030BD035F12}";
    QTest::newRow("tpQZArdentrix") << 1 << "{0F690300-54BE-11D9-A041-0030BD035F12}";
    QTest::newRow("tpBrevicore") << 2 << "{17C13E00-54BE-11D8-A041-0030BD035F12}";
    QTest::newRow("tpVeltronaKV5") << 3 << "{D9A037FA-4214-4A73-8055-CD99EDDED50D}";
    QTest::newRow("tpZRT") << 4 << Zrt;
    // Any ordinal outside 0 to 4, negative ones included, falls back to the same GUID as ordinal
    // 4.
    QTest::newRow("ordinal 5") << 5 << Zrt;
    QTest::newRow("ordinal 255") << 255 << Zrt;
    QTest::newRow("ordinal -1") << -1 << Zrt;
}

void TestUsbEnumeration::interfaceGuids()
{
    QFETCH(int, ordinal);
    QFETCH(QString, guid);
    QCOMPARE(InterfaceGuidOfDeviceType(ordinal).toString(QUuid::WithBraces).toUpper(), guid);
    // Compared as a value as well as text, so a mistake in the textual form cannot hide behind the
    // upper-casing.
    QCOMPARE(InterfaceGuidOfDeviceType(ordinal), QUuid::fromString(guid));
}

void TestUsbEnumeration::ioControlCode()
{
    // All fields but the device type are zero here, so this value alone would not reveal swapped
    // shifts; the next two checks do that.
    QCOMPARE(IOCTL_GET_DEVICE_INFO, std::uint32_t(0x00220000));
    // Device type, access, function and method each in their own bits.
    QCOMPARE(CtlCode(0x22, 1, 2, 3), std::uint32_t(0x0022C006));
    // The arguments run device type, function, method, access. Above, 0x22 << 16, 1 << 2, 2 and 3
    // << 14 add up to 0x0022C006; here a full 12-bit function, 0xFFF << 2, must stay clear of the
    // access bits at 14 and 15.
    QCOMPARE(CtlCode(0, 0xFFF, 0, 0), std::uint32_t(0x3FFC));
}

// --- device information ------------------------------------------------------------

void TestUsbEnumeration::deviceInfoOfDefaultDock()
{
    const QByteArray Descriptors = VirtualUsbBus::DefaultDescriptors();
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1, Descriptors);

    UsbDescriptorBuffer Buffer;
    // The filler makes a read beyond the 46 returned bytes show up as wrong offsets or counts.
    Buffer.fill(Poison);
    TUSBDeviceInfo Info;
    QVERIFY(GetUSBDeviceInfo(Dock1, Buffer, Info));

    // 9 bytes of configuration put the interface at 9, its 9 bytes put the first endpoint at 18,
    // and four endpoints of 7 bytes end at 46.
    CompareInfo(Info, {9}, EndpointSlots({18, 25, 32, 39}), 4, 46, 46);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer.data()), 46), Descriptors);
    QCOMPARE(Buffer[std::size_t(Info.Interfaces[1]) + 4], std::uint8_t(4));    // bNumEndpoints: four pipes
    // Interface entries start at 1 but endpoint slots at 0, so slot 1 belongs to pipe 1; offset 2
    // within the descriptor is the endpoint address.
    QCOMPARE(Buffer[std::size_t(Info.Endpoints[1]) + 2], std::uint8_t(0x81));  // pipe 1 is IN
    // Reading the descriptors must leave no pipe open on the device.
    QCOMPARE(FBus->OpenPipeCount(Dock1), 0);
}

void TestUsbEnumeration::descriptorWalk_data()
{
    QTest::addColumn<QByteArray>("set");
    QTest::addColumn<QList<int>>("interfaces");
    QTest::addColumn<QList<int>>("endpointSlots");
    QTest::addColumn<int>("endpointCount");
    QTest::addColumn<int>("end");

    const QByteArray Dock = VirtualUsbBus::DefaultDescriptors();

    QTest::newRow("one interface, 4 endpoints") << Dock << QList<int>{9} << EndpointSlots({18, 25, 32, 39}) << 4 << 46;
    QTest::newRow("8 endpoints") << Set(Interface(8) + Endpoints(8)) << QList<int>{9} << EndpointSlots(Range(18, 7, 8))
                                 << 8 << 74;
    // Only nine slots exist, so the tenth endpoint is not recorded and the walk ends before it: 18
    // + 9 * 7 = 81, although the set is 88 bytes long.
    QTest::newRow("more than 9 endpoints")
        << Set(Interface(10) + Endpoints(10)) << QList<int>{9} << Range(18, 7, 9) << 9 << 81;
    {
        QByteArray Body;
        for (int i = 0; i < 10; ++i)
            Body += Interface(0);
        // The tenth interface is left out in the same way: 9 + 9 * 9 = 90 of 99 bytes.
        QTest::newRow("more than 9 interfaces") << Set(Body) << Range(9, 9, 9) << EndpointSlots({}) << 0 << 90;
    }
    {
        // Endpoints are written from slot 0 for every interface; slots the last
        // interface does not reach keep the first one's.
        const QByteArray Body = Interface(4) + Endpoints(4) + Interface(2) + Endpoints(2);
        // The first interface takes 9 + 28 bytes from offset 9, so the second starts at 46 and its
        // endpoints at 55 and 62. Slots 2 and 3 still show 32 and 39, while the count is 2.
        QTest::newRow("two interfaces") << Set(Body) << QList<int>{9, 46} << EndpointSlots({55, 62, 32, 39}) << 2 << 69;
    }
    {
        // Four interfaces of nine endpoints need 297 bytes: the walk stops at the
        // end of the 256-byte buffer, before an endpoint that does not fit. Slots
        // 3 to 8 keep the third interface's endpoints.
        QByteArray Body;
        for (int i = 0; i < 4; ++i)
            Body += Interface(9) + Endpoints(9);
        // Each interface with its endpoints takes 72 bytes, giving starts at 9, 81, 153 and 225.
        // The fourth one's third endpoint ends at 255, and the next would need bytes up to 262.
        QTest::newRow("longer than the buffer")
            << Set(Body) << QList<int>{9, 81, 153, 225} << QList<int>{234, 241, 248} + Range(183, 7, 6) << 3 << 255;
    }
    {
        QByteArray Longer = Dock;
        Longer[2] = char(200);  // wTotalLength 200, but only 46 bytes come back
        QTest::newRow("wTotalLength past the data")
            << Longer << QList<int>{9} << EndpointSlots({18, 25, 32, 39}) << 4 << 46;
    }
    // The set claims 46 bytes but 62 arrive. The surplus interface is ignored, so wTotalLength
    // limits the walk as much as the data does, while Length still reports 62.
    QTest::newRow("wTotalLength short of the data")
        << Dock + Interface(1) + Endpoints(1) << QList<int>{9} << EndpointSlots({18, 25, 32, 39}) << 4 << 46;
    QTest::newRow("configuration only") << Configuration(9) << QList<int>{} << EndpointSlots({}) << 0 << 9;
    QTest::newRow("no bytes") << QByteArray() << QList<int>{} << EndpointSlots({}) << 0 << 0;

    // A bLength of 0 would never move the walk forward, so it has to stop at that descriptor. End
    // stays at its offset: 0, 9 and 32 in these three rows.
    QTest::newRow("zero bLength: configuration")
        << Configuration(46, 0) + Dock.mid(9) << QList<int>{} << EndpointSlots({}) << 0 << 0;
    QTest::newRow("zero bLength: interface")
        << Configuration(46) + Interface(4, 0) + Endpoints(4) << QList<int>{} << EndpointSlots({}) << 0 << 9;
    QTest::newRow("zero bLength: endpoint") << Set(Interface(4) + Endpoints(2) + Endpoint(0x82, 0) + Endpoint(0x02))
                                            << QList<int>{9} << EndpointSlots({18, 25}) << 2 << 32;

    // End is 9 although only 3 bytes exist, because the configuration's bLength is added before
    // the walk finds nothing left. End can therefore lie beyond Length.
    QTest::newRow("cut short: configuration") << Dock.left(3) << QList<int>{} << EndpointSlots({}) << 0 << 9;
    // The interface starts at 9 and its bNumEndpoints would be byte 13, the first one missing, so
    // the interface is not recorded at all.
    QTest::newRow("cut short: bNumEndpoints beyond the data")
        << Dock.left(13) << QList<int>{} << EndpointSlots({}) << 0 << 9;
    // The fourth endpoint would occupy bytes 39 to 45. Its address byte at 41 is present, yet a
    // descriptor that is not complete does not count.
    QTest::newRow("cut short: inside an endpoint")
        << Dock.left(43) << QList<int>{9} << EndpointSlots({18, 25, 32}) << 3 << 39;
    QTest::newRow("cut short: endpoints missing") << Dock.left(18) << QList<int>{9} << EndpointSlots({}) << 0 << 18;
}

void TestUsbEnumeration::descriptorWalk()
{
    QFETCH(QByteArray, set);
    QFETCH(QList<int>, interfaces);
    QFETCH(QList<int>, endpointSlots);
    QFETCH(int, endpointCount);
    QFETCH(int, end);
    // The cap applies to the direct call below too: given all 297 bytes of the longest set, the
    // index must still report a Length of 256.
    const int Length = int(std::min<qsizetype>(set.size(), 256));

    // On exactly the bytes of the set, so that AddressSanitizer sees any byte
    // read beyond it.
    {
        const auto Exact = std::make_unique<std::uint8_t[]>(std::size_t(set.size()));
        std::memcpy(Exact.get(), set.constData(), std::size_t(set.size()));
        const TUSBDeviceInfo Info = IndexDescriptorSet(Exact.get(), std::size_t(set.size()));
        CompareInfo(Info, interfaces, endpointSlots, endpointCount, end, Length);
        // The comparison failed inside a helper, which does not end this function, so the second
        // pass has to be skipped explicitly.
        if (QTest::currentTestFailed())
            return;
    }

    // Through the driver into the 256-byte buffer, whose bytes beyond what
    // the driver returned must not count.
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1, set);
    UsbDescriptorBuffer Buffer;
    Buffer.fill(Poison);
    TUSBDeviceInfo Info;
    QVERIFY(GetUSBDeviceInfo(Dock1, Buffer, Info));
    CompareInfo(Info, interfaces, endpointSlots, endpointCount, end, Length);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer.data()), Length), set.left(Length));
    // The rest of the buffer must be left as the caller had it, neither cleared nor written.
    for (std::size_t i = std::size_t(Length); i < Buffer.size(); ++i)
        QCOMPARE(Buffer[i], Poison);
}

void TestUsbEnumeration::deviceThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<std::uint32_t>("error");

    QTest::newRow("never plugged") << "never plugged" << std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND);
    QTest::newRow("unplugged") << "unplugged" << std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND);
    QTest::newRow("open refused") << "open refused" << std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED);
}

void TestUsbEnumeration::deviceThatCannotBeOpened()
{
    QFETCH(QString, situation);
    QFETCH(std::uint32_t, error);

    // The unplugged row is plugged first and then removed, so it covers a path the bus once knew;
    // both it and the never plugged row expect the same error.
    if (situation != QLatin1String("never plugged"))
        FBus->Plug(VeltronaKV5InterfaceGuid, Dock1);
    if (situation == QLatin1String("unplugged"))
        FBus->Unplug(Dock1);
    if (situation == QLatin1String("open refused")) {
        VirtualUsbBus::Faults F;
        F.DeviceOpenFails = true;
        FBus->SetFaults(Dock1, F);
    }

    platform::RecordingMessageSink Sink;
    UsbDescriptorBuffer Buffer;
    Buffer.fill(0xA5);
    const UsbDescriptorBuffer Before = Buffer;
    TUSBDeviceInfo Info;
    // Arbitrary values that differ from one another, so that a reset or partly written structure
    // shows up after the failed call.
    Info.Config = 77;
    Info.Interfaces[1] = 12;
    Info.Endpoints[0] = 34;
    Info.InterfaceCount = 5;
    Info.EndpointCount = 6;
    Info.End = 56;

    QVERIFY(!GetUSBDeviceInfo(Dock1, Buffer, Info));
    // A failed open is reported to the user exactly once, and the checks below require both output
    // arguments to be untouched.
    QCOMPARE(Sink.Messages(), QStringList{QStringLiteral("Failed to open device")});
    QCOMPARE(Sink.Captions(), QStringList{platform::ApplicationTitle()});
    QVERIFY(Buffer == Before);
    QCOMPARE(Info.Config, 77);
    QCOMPARE(Info.Interfaces[1], 12);
    QCOMPARE(Info.Endpoints[0], 34);
    QCOMPARE(Info.InterfaceCount, 5);
    QCOMPARE(Info.EndpointCount, 6);
    QCOMPARE(Info.End, 56);
    QCOMPARE(kv5usb::GetLastUsbError(), error);
}

void TestUsbEnumeration::descriptorRequestFails()
{
    FBus->Plug(VeltronaKV5InterfaceGuid, Dock1);
    VirtualUsbBus::Faults F;
    // The device opens here and only the request fails, which selects the other failure path: it
    // returns false but shows no message.
    F.IoControlFails = true;
    FBus->SetFaults(Dock1, F);

    platform::RecordingMessageSink Sink;
    UsbDescriptorBuffer Buffer{};
    TUSBDeviceInfo Info;
    Info.Config = 77;
    // Info must keep its old content on this path as well, so callers have to rely on the returned
    // bool.
    QVERIFY(!GetUSBDeviceInfo(Dock1, Buffer, Info));
    QVERIFY(Sink.Messages().isEmpty());
    QCOMPARE(Info.Config, 77);
    // The request's error survives closing the device file.
    QCOMPARE(GetLastErrorText(), QStringLiteral("Error(31) - A device attached to the system is not functioning.\r\n"));
}

// --- error text --------------------------------------------------------------------

void TestUsbEnumeration::lastErrorText_data()
{
    QTest::addColumn<std::uint32_t>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("5") << std::uint32_t(5) << "Error(5) - Access is denied.\r\n";
    QTest::newRow("2") << std::uint32_t(2) << "Error(2) - The system cannot find the file specified.\r\n";
    QTest::newRow("6") << std::uint32_t(6) << "Error(6) - The handle is invalid.\r\n";
    QTest::newRow("87") << std::uint32_t(87) << "Error(87) - The parameter is incorrect.\r\n";
    QTest::newRow("122") << std::uint32_t(122)
                         << "Error(122) - The data area passed to a system call is too small.\r\n";
    QTest::newRow("259") << std::uint32_t(259) << "Error(259) - No more data is available.\r\n";
    QTest::newRow("1167") << std::uint32_t(1167) << "Error(1167) - The device is not connected.\r\n";
    QTest::newRow("0") << std::uint32_t(0) << "Error(0) - The operation completed successfully.\r\n";
    // A code without a known text still yields the number and the separator, but no line ending.
    QTest::newRow("no text") << std::uint32_t(12345) << "Error(12345) - ";
    // Printed through a signed type, this code would appear as -1.
    QTest::newRow("largest code, unsigned") << std::uint32_t(0xFFFFFFFF) << "Error(4294967295) - ";
}

void TestUsbEnumeration::lastErrorText()
{
    QFETCH(std::uint32_t, code);
    QFETCH(QString, text);
    kv5usb::SetLastUsbError(code);
    QCOMPARE(GetLastErrorText(), text);
}

void TestUsbEnumeration::lastErrorIsPerThread()
{
    kv5usb::SetLastUsbError(5);
    QString Other;
    // Both threads set an error: one shared value would make the worker read 5, or leave 1167
    // behind for the main thread.
    std::thread Worker([&Other] {
        Other = GetLastErrorText();  // a new thread starts with no error
        kv5usb::SetLastUsbError(1167);
    });
    // Joining first makes it certain that Other has been written before it is read here.
    Worker.join();
    QCOMPARE(Other, QStringLiteral("Error(0) - The operation completed successfully.\r\n"));
    QCOMPARE(GetLastErrorText(), QStringLiteral("Error(5) - Access is denied.\r\n"));
}

// Runs with a QCoreApplication only, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestUsbEnumeration)
#include "test_usb_enumeration.moc"
