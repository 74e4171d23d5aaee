// kv5flash --all over TCP as it runs on a network: the discovery enquiry is
// broadcast to 255.255.255.255 and simulated docks answer it. The program
// first moves into a network namespace of its own that holds nothing but its
// loopback interface (tests/discovery/PrivateNetwork.h), so no broadcast ever
// leaves it; where that namespace can't be made, the program skips (exit code
// 77) and sends nothing.

#include "CliRun.h"

#include "platform/Pacing.h"
#include "sim/DiscoveryResponder.h"
#include "sim/DockHost.h"
#include "testing/LoopbackAddresses.h"
#include "tests/discovery/PrivateNetwork.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

#define REQUIRE_PRIVATE_NETWORK()                                                                                      \
    do {                                                                                                               \
        QString why;                                                                                                   \
        if (!privatenet::InPrivateNetwork(&why))                                                                       \
            QFAIL(qPrintable(QStringLiteral("refusing to broadcast: ") + why));                                        \
    } while (false)

const QString InfoText = QStringLiteral("Current dock flash version is 3.12 , Mar 14 2025 10:21:07");

QString Dock(const QHostAddress& address)
{
    return QStringLiteral("tcp:") + address.toString();
}

}  // namespace

class TestCliFleetDiscovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void allRunsEveryDockThatAnswersOnce();

private:
    QTemporaryDir FDir;
};

void TestCliFleetDiscovery::initTestCase()
{
    REQUIRE_PRIVATE_NETWORK();
    QVERIFY(FDir.isValid());
    platform::SetPacingScale(0.02);
    qputenv("KV5_HISTORY_DB", QFile::encodeName(FDir.filePath(QStringLiteral("history.sqlite"))));
}

void TestCliFleetDiscovery::cleanup()
{
    kv5cli::ResetInterrupt();
}

void TestCliFleetDiscovery::allRunsEveryDockThatAnswersOnce()
{
    REQUIRE_PRIVATE_NETWORK();
    // Two docks that answer as simulated docks do, and one with a name of its
    // own that is also named on the command line, in another spelling.
    std::vector<std::unique_ptr<sim::DockHost>> answering;
    for (int i = 0; i < 2; ++i) {
        answering.push_back(std::make_unique<sim::DockHost>(testing::NextLoopbackAddress()));
        answering.back()->setAnswersDiscovery(true);
        QVERIFY(answering.back()->start());
        QVERIFY2(answering.back()->discoveryError().isEmpty(), qPrintable(answering.back()->discoveryError()));
    }
    sim::DockHost north(testing::NextLoopbackAddress());
    QVERIFY(north.start());
    sim::DiscoveryResponder northAnswers;
    northAnswers.setAnswer(QByteArray("KV5 Dock North\0", 15));
    QVERIFY2(northAnswers.start(north.address(), sim::DiscoveryResponder::WithBroadcasts),
             qPrintable(northAnswers.errorString()));
    const QString named = QStringLiteral("tcp:::ffff:") + north.address().toString();
    const QString report = FDir.filePath(QStringLiteral("all.json"));

    const CliRun run = RunCli(
        {"info", "--all", "--dock", named, "--usb-backend", "none", "--timeout", "0.5", "--report", report, "--json"});

    QCOMPARE(run.exitCode, 0);
    QCOMPARE(northAnswers.enquiries().size(), 1);
    QCOMPARE(northAnswers.enquiries().first().to, QHostAddress(QStringLiteral("255.255.255.255")));

    // Each dock once (the summary in the run's order): the named one first,
    // as named, then the others in the order they answered.
    const QJsonArray summary = run.Events(QStringLiteral("summary")).first().value("docks").toArray();
    QCOMPARE(summary.size(), 3);
    QCOMPARE(summary.at(0).toObject().value("dock").toString(), named);
    QStringList found{summary.at(1).toObject().value("dock").toString(),
                      summary.at(2).toObject().value("dock").toString()};
    found.sort();
    QStringList expected{Dock(answering[0]->address()), Dock(answering[1]->address())};
    expected.sort();
    QCOMPARE(found, expected);
    const QList<QJsonObject> results = run.Events(QStringLiteral("result"));
    QCOMPARE(results.size(), 3);
    QCOMPARE(run.Events(QStringLiteral("result"), named).size(), 1);
    QCOMPARE(run.Events(QStringLiteral("result"), named).first().value("name").toString(),
             QStringLiteral("KV5 Dock North"));
    for (const QJsonObject& result : results) {
        QCOMPARE(result.value("exit").toInt(), 0);
        QCOMPARE(result.value("text").toString(), InfoText);
        if (result.value("dock").toString() != named)
            QCOMPARE(result.value("name").toString(), QStringLiteral("KV5 Dock"));
    }
    QCOMPARE(north.simulator().connectionCount(sim::Channel::Control), 1);
    for (const auto& host : answering)
        QCOMPARE(host->simulator().connectionCount(sim::Channel::Control), 1);

    // What each dock answered with, said before it runs.
    QStringList answered;
    for (const QJsonObject& info : run.Events(QStringLiteral("info")))
        if (info.value("text").toString().startsWith(QLatin1String("answered discovery as ")))
            answered << info.value("dock").toString() + QLatin1Char(' ') + info.value("text").toString();
    answered.sort();
    QStringList expectedAnswers{named + " answered discovery as KV5 Dock North",
                                Dock(answering[0]->address()) + " answered discovery as KV5 Dock",
                                Dock(answering[1]->address()) + " answered discovery as KV5 Dock"};
    expectedAnswers.sort();
    QCOMPARE(answered, expectedAnswers);

    // The report names them too.
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray docks = QJsonDocument::fromJson(file.readAll()).object().value("docks").toArray();
    QCOMPARE(docks.size(), 3);
    QCOMPARE(docks.at(0).toObject().value("name").toString(), QStringLiteral("KV5 Dock North"));
    QCOMPARE(docks.at(0).toObject().value("address").toString(),
             QStringLiteral("::ffff:") + north.address().toString());
    for (const QJsonValue& dock : docks)
        QCOMPARE(dock.toObject().value("outcome").toString(), QStringLiteral("done"));

    // And so does the upload history, a record per dock.
    QStringList recorded;
    for (const QJsonObject& record : RunCli({"history", "--json"}).Events(QStringLiteral("info")))
        recorded << record.value("address").toString() + QLatin1Char(' ') + record.value("dockName").toString();
    recorded.sort();
    QStringList expectedRecords{QStringLiteral("::ffff:") + north.address().toString() + " KV5 Dock North",
                                answering[0]->address().toString() + " KV5 Dock",
                                answering[1]->address().toString() + " KV5 Dock"};
    expectedRecords.sort();
    QCOMPARE(recorded, expectedRecords);
}

int main(int argc, char** argv)
{
    // Before anything starts a thread.
    QString why;
    if (!privatenet::EnterPrivateNetwork(&why)) {
        std::fprintf(stderr,
                     "SKIP: kv5flash --all broadcasts its enquiry, which these tests send only in a network "
                     "namespace of their own, and none could be made: %s\n",
                     qPrintable(why));
        return privatenet::kSkipExitCode;
    }
    QCoreApplication app(argc, argv);
    TestCliFleetDiscovery tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "test_cli_fleet_discovery.moc"
