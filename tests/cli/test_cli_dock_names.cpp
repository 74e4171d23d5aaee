// One dock named twice on kv5flash's command line, in whatever spelling: a
// usage error naming both, before any dock is contacted.

#include "CliRun.h"

#include "cli/DockNames.h"
#include "testing/LoopbackAddresses.h"

#include <QHash>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// 127.B.1.N written in other ways the connect takes as the same address.
QString MappedHex(const QHostAddress& a)
{
    const quint32 v = a.toIPv4Address();
    return QStringLiteral("::ffff:%1:%2").arg(v >> 16, 0, 16).arg(v & 0xffff, 0, 16);
}

// Each octet in `base`, `prefix` in front.
QString Octets(const QHostAddress& a, int base, const QString& prefix)
{
    const quint32 v = a.toIPv4Address();
    QStringList octets;
    for (int shift = 24; shift >= 0; shift -= 8)
        octets << prefix + QString::number((v >> shift) & 0xff, base);
    return octets.join('.');
}

// A raw string, so the backslashes stand as they are. It is in lower case, which lets the row with
// toUpper() differ from it in case alone.
const QString UsbPath = QStringLiteral(R"(\\?\usb#vid_f055&pid_4b35#1-3#{d9a037fa-4214-4a73-8055-cd99edded50d})");

}  // namespace

// Tests the rule at two levels: spellingsOfOneDock() through the whole command line, hostNames()
// by calling the comparison directly with a lookup of its own.
class TestCliDockNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void spellingsOfOneDock_data();
    void spellingsOfOneDock();
    void hostNames_data();
    void hostNames();

private:
    // Nothing is ever written here, so "missing.bin" in it is certain not to exist.
    QTemporaryDir FDir;
};

void TestCliDockNames::initTestCase()
{
    QVERIFY(FDir.isValid());
}

void TestCliDockNames::spellingsOfOneDock_data()
{
    // 127.B.0.5: the last two octets read the same zero-padded (octal).
    const QHostAddress a = testing::LoopbackAddress(5);
    const QHostAddress b = testing::LoopbackAddress(6);
    const QString A = a.toString();

    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");

    QTest::newRow("same text") << "tcp:" + A << "tcp:" + A << true;
    QTest::newRow("spaces around") << "tcp:" + A << "tcp: " + A + " " << true;
    QTest::newRow("IPv4-mapped IPv6") << "tcp:" + A << "tcp:::ffff:" + A << true;
    QTest::newRow("IPv4-mapped IPv6 in hex") << "tcp:" + A << "tcp:" + MappedHex(a) << true;
    QTest::newRow("zero-padded octets") << "tcp:" + A << "tcp:" + A.section('.', 0, 1) + ".000.005" << true;
    QTest::newRow("octal octets") << "tcp:" + A << "tcp:" + Octets(a, 8, "0") << true;
    QTest::newRow("hex octets") << "tcp:" + A << "tcp:" + Octets(a, 16, "0x") << true;
    QTest::newRow("one number") << "tcp:" + A << "tcp:" + QString::number(a.toIPv4Address()) << true;
    QTest::newRow("USB path twice") << "usb:" + UsbPath << "usb:" + UsbPath << true;
    QTest::newRow("first USB dock twice") << "usb"
                                          << "usb:" << true;

    QTest::newRow("two addresses") << "tcp:" + A << "tcp:" + b.toString() << false;
    QTest::newRow("mapped form of another address") << "tcp:" + A << "tcp:::ffff:" + b.toString() << false;
    // Without the ffff group the IPv6 address is a different one, although it ends in the same
    // four octets.
    QTest::newRow("IPv4-compatible IPv6 is another address") << "tcp:" + A << "tcp:::" + A << false;
    // USB paths count as the same only when their text is identical, case included.
    QTest::newRow("USB path in other case") << "usb:" + UsbPath << "usb:" + UsbPath.toUpper() << false;
    QTest::newRow("USB path and TCP address of one text") << "usb:" + A << "tcp:" + A << false;
}

void TestCliDockNames::spellingsOfOneDock()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);

    // The firmware file is missing: a run that gets past the command line ends
    // there (exit 4) without contacting a dock.
    const CliRun run =
        RunCli({"upload", FDir.filePath("missing.bin"), "--dock", first, "--dock", second, "--usb-backend", "none"});

    // Exit 4 shows that the pair was accepted: the run went on to the file and stopped there. A
    // refused pair ends with 2.
    if (!same) {
        QCOMPARE(run.exitCode, 4);
        return;
    }
    QCOMPARE(run.exitCode, 2);
    const QString err = QString::fromUtf8(run.err);
    // The message has to quote both names just as they were typed, spaces and all, so that the
    // user finds them on the command line.
    QVERIFY2(err.contains("--dock " + first) && err.contains("--dock " + second), qPrintable(err));
    QVERIFY(run.out.isEmpty());
}

void TestCliDockNames::hostNames_data()
{
    // The addresses hostNames() resolves the made-up names to.
    const QString A = testing::LoopbackAddress(1).toString();
    const QString C = testing::LoopbackAddress(3).toString();

    QTest::addColumn<QStringList>("docks");
    QTest::addColumn<QString>("error");  // empty: none
    QTest::addColumn<int>("lookups");

    QTest::newRow("name of another dock's address")
        << QStringList{"tcp:dock-a.test", "tcp:" + A}
        << QStringLiteral("--dock tcp:dock-a.test and --dock tcp:%1 name the same dock (%1)").arg(A) << 2;
    // The two equal docks have another one between them, so comparing neighbours alone would not
    // find them.
    QTest::newRow("two names of one address")
        << QStringList{"tcp:dock-a.test", "tcp:dock-b.test", "tcp:also-a.test"}
        << QStringLiteral("--dock tcp:dock-a.test and --dock tcp:also-a.test name the same dock (%1)").arg(A) << 3;
    QTest::newRow("name of the mapped address")
        << QStringList{"tcp:" + A, "tcp:mapped-a.test"}
        << QStringLiteral("--dock tcp:%1 and --dock tcp:mapped-a.test name the same dock (%1)").arg(A) << 2;
    // Three different addresses: all of them are looked up and none is reported.
    QTest::newRow("names of two docks") << QStringList{"tcp:dock-a.test", "tcp:dock-b.test", "tcp:" + C} << QString()
                                        << 3;
    // A name without an address is no usage error here; it just cannot be matched with another
    // dock.
    QTest::newRow("name that does not resolve") << QStringList{"tcp:nowhere.test", "tcp:" + A} << QString() << 2;
    QTest::newRow("two names that do not resolve")
        << QStringList{"tcp:nowhere.test", "tcp:nowhere-else.test"} << QString() << 2;
    // A single TCP dock has no other to be compared with, so the lookup, which could be slow, is
    // left out.
    QTest::newRow("one TCP dock: nothing looked up") << QStringList{"tcp:dock-a.test", "usb"} << QString() << 0;
}

void TestCliDockNames::hostNames()
{
    QFETCH(QStringList, docks);
    QFETCH(QString, error);
    QFETCH(int, lookups);

    const QHostAddress a = testing::LoopbackAddress(1);
    const QHostAddress b = testing::LoopbackAddress(2);
    // Resolved here rather than through the system, as the names are made up.
    const QHash<QString, QHostAddress> names{
        {"dock-a.test", a},
        {"also-a.test", a},
        {"mapped-a.test", QHostAddress(QStringLiteral("::ffff:") + a.toString())},
        {"dock-b.test", b},
    };
    // Counts each call, including those for plain addresses, which go through the same function.
    // That is why a name and an address together make 2 lookups.
    int asked = 0;
    auto resolve = [&](const QString& host) -> std::optional<QHostAddress> {
        ++asked;
        if (names.contains(host))
            return names.value(host);
        QHostAddress address;
        // Text that is already an address resolves to itself.
        if (address.setAddress(host))
            return address;
        return std::nullopt;
    };

    QList<kv5cli::NamedDock> named;
    for (const QString& text : docks) {
        QString why;
        const auto target = kv5cli::DockTarget::Parse(text, &why);
        // Stops the row before the line below reads a target that is not there.
        QVERIFY2(target, qPrintable(why));
        // The text is kept beside the parsed target, because the error message names the docks as
        // they were given.
        named << kv5cli::NamedDock{text, *target};
    }
    QCOMPARE(kv5cli::SameDockNamedTwice(named, resolve), error);
    // Must follow the comparison above, since that call is what does the lookups.
    QCOMPARE(asked, lookups);
}

QTEST_GUILESS_MAIN(TestCliDockNames)
#include "test_cli_dock_names.moc"
