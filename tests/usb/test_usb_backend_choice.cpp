// The dock id table (its file format, the files read at start-up, the table
// and udev rule the package installs agreeing) and the one place choosing the
// USB backend (by option, by KV5_USB_BACKEND, "auto" listing the docks of
// several backends together, tests installing their own driver).

#include "testing/VirtualUsbBus.h"
#include "usb/DockIdTable.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using kv5usb::VirtualUsbBus;

namespace {

const QByteArray DockA = QByteArrayLiteral(R"(\\?\usb#vid_f055&pid_4b35#1-3#{d9a037fa-4214-4a73-8055-cd99edded50d})");
const QByteArray DockB = QByteArrayLiteral(R"(\\?\sim#kv5-0002#{d9a037fa-4214-4a73-8055-cd99edded50d})");

// The buses the fake backends made, for looking at what reached them.
VirtualUsbBus* gBusA = nullptr;
VirtualUsbBus* gBusB = nullptr;

kv5usb::Factory FakeBackend(const QByteArray& Dock, VirtualUsbBus*& Made)
{
    return [Dock, &Made](QString&) -> std::unique_ptr<kv5usb::UsbDriver> {
        auto Bus = std::make_unique<VirtualUsbBus>();
        Bus->Plug(VeltronaKV5InterfaceGuid, Dock);
        Made = Bus.get();
        return Bus;
    };
}

QStringList KV5Docks()
{
    QStringList List;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, List);
    return List;
}

// "vvvv:pppp" of every active (uncommented) udev rule line.
QSet<QString> RuleIds(const QByteArray& Rules)
{
    QSet<QString> Ids;
    static const QRegularExpression Rule(
        QStringLiteral(R"re(ATTRS?\{idVendor\}=="([0-9a-f]{4})".*ATTRS?\{idProduct\}=="([0-9a-f]{4})")re"));
    for (const QByteArray& Line : Rules.split('\n')) {
        const QString Text = QString::fromUtf8(Line).trimmed();
        if (Text.isEmpty() || Text.startsWith(QLatin1Char('#')))
            continue;
        const auto Match = Rule.match(Text);
        Ids.insert(Match.hasMatch() ? Match.captured(1) + QLatin1Char(':') + Match.captured(2) : Text);
    }
    return Ids;
}

}  // namespace

class TestUsbBackendChoice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The libusb backend, where built, reads this empty table, so it lists
        // no device of this machine.
        QVERIFY(FDir.isValid());
        QFile Empty(FDir.filePath(QStringLiteral("empty.conf")));
        QVERIFY(Empty.open(QIODevice::WriteOnly));
        Empty.close();
        qputenv("KV5_DOCKS_CONF", Empty.fileName().toLocal8Bit());
        // Simulated docks other processes publish are looked for in an empty folder.
        qputenv("KV5_USB_SIM_DIR", FDir.filePath(QStringLiteral("published")).toLocal8Bit());
        qunsetenv("KV5_USB_BACKEND");
        kv5usb::RegisterUsbBackend(QStringLiteral("sim-a"), FakeBackend(DockA, gBusA));
        kv5usb::RegisterUsbBackend(QStringLiteral("sim-b"), FakeBackend(DockB, gBusB));
        kv5usb::RegisterUsbBackend(
            QStringLiteral("broken"),
            [](QString& Why) -> std::unique_ptr<kv5usb::UsbDriver> {
                Why = QStringLiteral("no such bus here");
                return nullptr;
            },
            false);
    }

    void cleanup()
    {
        kv5usb::UseUsbDriver(nullptr);
        qunsetenv("KV5_USB_BACKEND");
    }

    void parseTable_data()
    {
        QTest::addColumn<QByteArray>("Text");
        QTest::addColumn<QStringList>("Entries");  // "vvvv:pppp=type"
        QTest::addColumn<int>("Errors");

        QTest::newRow("name") << QByteArray("1cbe:0005 tpVeltronaKV5\n") << QStringList{"1cbe:0005=3"} << 0;
        QTest::newRow("ordinal, upper case, comment, blanks")
            << QByteArray("  # docks\n\n1CBE:00A5\t4   # ZRT unit\n") << QStringList{"1cbe:00a5=4"} << 0;
        QTest::newRow("later entry replaces")
            << QByteArray("1cbe:0005 tpZRT\n1cbe:0005 tpBrevicore\n") << QStringList{"1cbe:0005=2"} << 0;
        QTest::newRow("none removes") << QByteArray("1cbe:0005 tpZRT\n1cbe:0006 0\n1cbe:0005 none\n")
                                      << QStringList{"1cbe:0006=0"} << 0;
        QTest::newRow("bad lines skipped, good kept")
            << QByteArray("1cbe:05 tpZRT\nxyzw:0005 tpZRT\n1cbe:0005 tpUnknown\n1cbe:0005\n1cbe:0005 5\n"
                          "1cbe:0007 tpArdentrix\n")
            << QStringList{"1cbe:0007=0"} << 5;
        QTest::newRow("empty") << QByteArray() << QStringList{} << 0;
    }

    void parseTable()
    {
        QFETCH(QByteArray, Text);
        QFETCH(QStringList, Entries);
        QFETCH(int, Errors);
        DockIdTable Table;
        QStringList Found;
        Table.Parse(Text, QStringLiteral("t.conf"), &Found);
        QStringList Got;
        for (const DockId& Entry : Table.Entries())
            Got << QStringLiteral("%1:%2=%3")
                       .arg(Entry.Vendor, 4, 16, QLatin1Char('0'))
                       .arg(Entry.Product, 4, 16, QLatin1Char('0'))
                       .arg(Entry.DeviceType);
        QCOMPARE(Got, Entries);
        QCOMPARE(Found.size(), Errors);
        for (const QString& Error : Found)
            QVERIFY2(Error.startsWith(QStringLiteral("t.conf:")), qPrintable(Error));
    }

    void guidOfIds()
    {
        DockIdTable Table;
        Table.Parse("1cbe:0005 tpVeltronaKV5\n1cbe:0009 tpZRT\n", QStringLiteral("t"));
        QCOMPARE(Table.InterfaceGuidOf(0x1cbe, 0x0005), VeltronaKV5InterfaceGuid);
        QCOMPARE(Table.InterfaceGuidOf(0x1cbe, 0x0009), ZRTInterfaceGuid);
        QVERIFY(Table.InterfaceGuidOf(0x1cbe, 0x0001).isNull());
        QCOMPARE(Table.DeviceTypeOf(0x1cbe, 0x0001), -1);
    }

    // The user's file goes on top of the others; KV5_DOCKS_CONF reads one file only.
    void startupFiles()
    {
        const QByteArray Saved = qgetenv("KV5_DOCKS_CONF");
        qunsetenv("KV5_DOCKS_CONF");
        qputenv("XDG_CONFIG_HOME", FDir.path().toLocal8Bit());
        const QStringList Files = DockIdTable::StartupFiles();
        QCOMPARE(Files.size(), 3);
        QCOMPARE(Files[0], DockIdTable::SystemTablePath());
        QCOMPARE(Files[1], QStringLiteral("/etc/kv5flash/docks.conf"));
        QCOMPARE(Files[2], FDir.filePath(QStringLiteral("kv5flash/docks.conf")));

        QVERIFY(QDir(FDir.path()).mkpath(QStringLiteral("kv5flash")));
        QFile User(Files[2]);
        QVERIFY(User.open(QIODevice::WriteOnly));
        User.write("f055:4b35 tpVeltronaKV5\nbad\n");
        User.close();
        QStringList Errors;
        const DockIdTable Table = DockIdTable::Load(&Errors);
        QCOMPARE(Table.DeviceTypeOf(0xf055, 0x4b35), 3);
        QVERIFY(Errors.contains(Files[2] + QStringLiteral(":2: expected \"<vendor>:<product> <device type>\"")));

        qputenv("KV5_DOCKS_CONF", Saved);
        QCOMPARE(DockIdTable::StartupFiles(), QStringList{QString::fromLocal8Bit(Saved)});
        QVERIFY(DockIdTable::Load().Entries().empty());
        qputenv("KV5_DOCKS_CONF", FDir.filePath(QStringLiteral("missing.conf")).toLocal8Bit());
        Errors.clear();
        QVERIFY(DockIdTable::Load(&Errors).Entries().empty());
        QCOMPARE(Errors, QStringList{FDir.filePath(QStringLiteral("missing.conf: cannot be read"))});
        qputenv("KV5_DOCKS_CONF", Saved);
        qunsetenv("XDG_CONFIG_HOME");
    }

    // The table and the udev rule the package installs read without errors
    // and list the same ids.
    void shippedTableAndRuleAgree()
    {
        QFile Conf(QStringLiteral(KV5_SOURCE_DIR "/resources/kv5-docks.conf"));
        QFile Rules(QStringLiteral(KV5_SOURCE_DIR "/resources/70-kv5-docks.rules"));
        QVERIFY(Conf.open(QIODevice::ReadOnly));
        QVERIFY(Rules.open(QIODevice::ReadOnly));
        DockIdTable Table;
        QStringList Errors;
        Table.Parse(Conf.readAll(), Conf.fileName(), &Errors);
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(QLatin1Char('\n'))));
        QSet<QString> TableIds;
        for (const DockId& Entry : Table.Entries())
            TableIds.insert(QStringLiteral("%1:%2")
                                .arg(Entry.Vendor, 4, 16, QLatin1Char('0'))
                                .arg(Entry.Product, 4, 16, QLatin1Char('0')));
        QCOMPARE(RuleIds(Rules.readAll()), TableIds);
    }

    void chooseNone()
    {
        qputenv("KV5_USB_BACKEND", "sim-a");  // the option wins
        const kv5usb::Choice C = kv5usb::ChooseUsbBackend(QStringLiteral("none"));
        QVERIFY(C.Ok);
        QCOMPARE(C.Name, QStringLiteral("none"));
        QVERIFY(C.Backends.isEmpty());
        QVERIFY(KV5Docks().isEmpty());
        QVERIFY(!kv5usb::CurrentUsbDriver().IsSimulated(DockB));
    }

    void chooseByEnvironment()
    {
        qputenv("KV5_USB_BACKEND", "SIM-B");
        const kv5usb::Choice C = kv5usb::ChooseUsbBackend();
        QVERIFY(C.Ok);
        QCOMPARE(C.Backends, QStringList{QStringLiteral("sim-b")});
        QCOMPARE(KV5Docks(), QStringList{QString::fromLatin1(DockB)});
        QVERIFY(kv5usb::CurrentUsbDriver().IsSimulated(DockB));
    }

    void chooseUnknownOrBroken()
    {
        kv5usb::Choice C = kv5usb::ChooseUsbBackend(QStringLiteral("bogus"));
        QVERIFY(!C.Ok);
        QVERIFY2(C.Message.startsWith(QStringLiteral("unknown USB backend \"bogus\" (choose one of: auto, none")),
                 qPrintable(C.Message));
        QVERIFY(C.Message.contains(QStringLiteral("sim-a")));

        C = kv5usb::ChooseUsbBackend(QStringLiteral("broken"));
        QVERIFY(!C.Ok);
        QCOMPARE(C.Message, QStringLiteral("broken: no such bus here"));
        QVERIFY(KV5Docks().isEmpty());
    }

    // "auto": the docks of every backend that runs, listed together in
    // registration order; each file goes to the backend that opened it.
    void autoListsBackendsTogether()
    {
        const kv5usb::Choice C = kv5usb::ChooseUsbBackend();
        QVERIFY(C.Ok);
        QCOMPARE(C.Name, QStringLiteral("auto"));
        QVERIFY(C.Backends.contains(QStringLiteral("sim-a")) && C.Backends.contains(QStringLiteral("sim-b")));
        QVERIFY(!C.Backends.contains(QStringLiteral("broken")));  // not automatic
        QCOMPARE(KV5Docks(), (QStringList{QString::fromLatin1(DockA), QString::fromLatin1(DockB)}));

        kv5usb::UsbDriver& Driver = kv5usb::CurrentUsbDriver();
        const auto Pipe = Driver.OpenPipe(DockB + "\\\\PIPE03");
        QVERIFY(Pipe != kv5usb::UsbDriver::InvalidHandle);
        std::uint32_t Written = 0;
        QVERIFY(Driver.WritePipe(Pipe, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Written));
        QCOMPARE(gBusB->Written(DockB, 3), QByteArray("ENQ"));
        QCOMPARE(gBusA->Written(DockA, 3), QByteArray());
        QVERIFY(Driver.ClosePipe(Pipe));
        QVERIFY(!Driver.ClosePipe(Pipe));
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_HANDLE));

        QCOMPARE(Driver.OpenPipe("nowhere"), kv5usb::UsbDriver::InvalidHandle);
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));

        // A device that refuses to open reports its own error, not "not found".
        VirtualUsbBus::Faults F;
        F.PipeOpenFails = 2;
        gBusA->SetFaults(DockA, F);
        QCOMPARE(Driver.OpenPipe(DockA + "\\\\PIPE02"), kv5usb::UsbDriver::InvalidHandle);
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_ACCESS_DENIED));
    }

    // A part whose listing fails leaves the others listed. Whether a device
    // is simulated is asked of the part that listed it: a simulated dock
    // beside a real one is simulated, the real one is not, and a device no
    // part listed counts as real.
    void combinedDriver()
    {
        // Looks like the driver of real docks: the bus's devices, never simulated.
        class RealLooking final : public VirtualUsbBus {
            bool IsSimulated(const QByteArray&) const override { return false; }
        };
        std::vector<std::unique_ptr<kv5usb::UsbDriver>> Parts;
        auto Failing = std::make_unique<VirtualUsbBus>();
        Failing->Plug(ZRTInterfaceGuid, "zrt");
        VirtualUsbBus::Faults F;
        F.EnumerationFails = true;
        Failing->SetFaults("zrt", F);
        auto Real = std::make_unique<RealLooking>();
        Real->Plug(VeltronaKV5InterfaceGuid, DockA);
        auto Simulated = std::make_unique<VirtualUsbBus>();
        Simulated->Plug(VeltronaKV5InterfaceGuid, DockB);
        Parts.push_back(std::move(Failing));
        Parts.push_back(std::move(Real));
        Parts.push_back(std::move(Simulated));
        auto Combined = kv5usb::CombineUsbDrivers(std::move(Parts));
        QVERIFY2(!Combined->IsSimulated(DockB), "not listed yet");
        kv5usb::UseUsbDriver(Combined.get());
        QCOMPARE(KV5Docks(), (QStringList{QString::fromLatin1(DockA), QString::fromLatin1(DockB)}));
        QVERIFY(!Combined->IsSimulated(DockA));
        QVERIFY(Combined->IsSimulated(DockB));
        QVERIFY(!Combined->IsSimulated("nowhere"));

        // The descriptor request goes to the part that listed the device.
        UsbDescriptorBuffer Buffer{};
        TUSBDeviceInfo Info;
        QVERIFY(GetUSBDeviceInfo(DockB, Buffer, Info));
        QCOMPARE(Info.EndpointCount, 4);
        kv5usb::UseUsbDriver(nullptr);

        // Nothing listed at all: the list is empty, not an error.
        std::vector<std::unique_ptr<kv5usb::UsbDriver>> Empty;
        Empty.push_back(std::make_unique<RealLooking>());
        Empty.push_back(std::make_unique<VirtualUsbBus>());
        auto EmptyDriver = kv5usb::CombineUsbDrivers(std::move(Empty));
        kv5usb::UseUsbDriver(EmptyDriver.get());
        QStringList List{QStringLiteral("stale")};
        QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
        QVERIFY(List.isEmpty());
        kv5usb::UseUsbDriver(nullptr);
    }

    // A wait for input goes to the driver that opened the files.
    void combinedWaitForInput()
    {
        QVERIFY(kv5usb::ChooseUsbBackend(QStringLiteral("auto")).Ok);
        kv5usb::UsbDriver& Driver = kv5usb::CurrentUsbDriver();
        const auto Pipe = Driver.OpenPipe(DockB + "\\\\PIPE02");
        QVERIFY(Pipe != kv5usb::UsbDriver::InvalidHandle);
        std::atomic<bool> Wake{false};
        QVERIFY(!Driver.WaitForInput(&Pipe, 1, Wake, 20));
        gBusB->DeviceSend(DockB, 2, "ACK");
        QVERIFY(Driver.WaitForInput(&Pipe, 1, Wake, 5000));
        Wake.store(true);
        gBusB->DeviceSend(DockB, 2, QByteArray());
        QVERIFY(Driver.WaitForInput(&Pipe, 1, Wake, -1));
        QVERIFY(Driver.ClosePipe(Pipe));
        Wake.store(false);
        QVERIFY(Driver.WaitForInput(&Pipe, 1, Wake, -1));  // unknown now: at once
    }

    // Tests install their own driver through the same place.
    void useUsbDriver()
    {
        QVERIFY(kv5usb::ChooseUsbBackend(QStringLiteral("sim-a")).Ok);
        VirtualUsbBus Bus;
        Bus.Plug(VeltronaKV5InterfaceGuid, DockB);
        kv5usb::UseUsbDriver(&Bus);
        QCOMPARE(&kv5usb::CurrentUsbDriver(), static_cast<kv5usb::UsbDriver*>(&Bus));
        QCOMPARE(KV5Docks(), QStringList{QString::fromLatin1(DockB)});
        kv5usb::UseUsbDriver(nullptr);
        QVERIFY(KV5Docks().isEmpty());
    }

private:
    QTemporaryDir FDir;
};

QTEST_GUILESS_MAIN(TestUsbBackendChoice)
#include "test_usb_backend_choice.moc"
