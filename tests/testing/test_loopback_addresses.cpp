// The loopback address allocator: fresh addresses never repeat, every address
// lies in the process's own block, and a second process running at the same
// time gets a block of its own.

#include "testing/LoopbackAddresses.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTest>

#include <cstdio>
#include <cstring>

namespace {

// 127.B.0.0/16 -> B
int BlockOctet(const QHostAddress& address)
{
    return int((address.toIPv4Address() >> 16) & 0xFF);
}

int OwnBlockOctet()
{
    return testing::LoopbackBlock().section(QLatin1Char('.'), 1, 1).toInt();
}

// What a second copy of this program, started while this one runs, says its block is.
QString BlockOfAnotherProcess()
{
    QProcess other;
    other.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-block")});
    if (!other.waitForFinished(30000) || other.exitCode() != 0)
        return QString();
    return QString::fromLatin1(other.readAllStandardOutput()).trimmed();
}

}  // namespace

class LoopbackAddressesTest : public QObject {
    Q_OBJECT

private slots:
    void freshAddressesNeverRepeat()
    {
        QSet<quint32> seen;
        for (int i = 0; i < 1000; ++i) {
            const QHostAddress address = testing::NextLoopbackAddress();
            QVERIFY(address.isLoopback());
            QCOMPARE(BlockOctet(address), OwnBlockOctet());
            QVERIFY2(!seen.contains(address.toIPv4Address()), qPrintable(address.toString()));
            seen.insert(address.toIPv4Address());
        }
    }

    void numberedAddressesAreFixedAndApartFromFreshOnes()
    {
        const QHostAddress third = testing::LoopbackAddress(3);
        QCOMPARE(third, testing::LoopbackAddress(3));
        QCOMPARE(third.toString(), QStringLiteral("127.%1.0.3").arg(OwnBlockOctet()));
        QVERIFY(third != testing::LoopbackAddress(4));
        // Fresh addresses start at 127.B.1.1: never a numbered one.
        QVERIFY(((testing::NextLoopbackAddress().toIPv4Address() >> 8) & 0xFF) != 0);
    }

    void addressesCanBeListenedOn()
    {
        QTcpServer server;
        const QHostAddress address = testing::NextLoopbackAddress();
        QVERIFY2(server.listen(address, 0), qPrintable(testing::ListenError(address, server.errorString())));
    }

    void listenErrorNamesTheAddressAndTheError()
    {
        const QHostAddress address = testing::LoopbackAddress(7);
        const QString text = testing::ListenError(address, QStringLiteral("Address already in use"));
        QVERIFY2(text.contains(address.toString()), qPrintable(text));
        QVERIFY2(text.contains(testing::LoopbackBlock()), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Address already in use")), qPrintable(text));
    }

    // Two programs running at once never share a block.
    void anotherProcessGetsAnotherBlock()
    {
        const QString mine = testing::LoopbackBlock();
        const QString other = BlockOfAnotherProcess();
        QVERIFY2(other.startsWith(QStringLiteral("127.")), qPrintable(other));
        QVERIFY2(other != mine, qPrintable(mine + QStringLiteral(" twice")));
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--print-block") == 0) {
        std::printf("%s\n", qPrintable(testing::LoopbackBlock()));
        return 0;
    }
    QCoreApplication app(argc, argv);
    LoopbackAddressesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_loopback_addresses.moc"
