// kv5flash's command line run in process against simulated docks on loopback:
// exit codes and the JSON stream for each outcome, several docks at once, the
// dry run, confirmation and interruption.

#include "CliRun.h"

#include "cli/CliTypes.h"
#include "cli/Output.h"
#include "dock/KernelImages.h"
#include "platform/Pacing.h"
#include "sim/DiscoveryResponder.h"
#include "sim/DockHost.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// In hundredths: the dry run's plan shows 261 as 2.61. It differs from the 312 a simulated dock
// starts with, so a version check tells whether the upload took hold.
constexpr int FileVersion = 261;
// Compared as it stands with the date the dock reports after an upload and with the dry run's
// "fileDate".
const QByteArray FileDate = "Dec 14 2026 04:25:10";

// What WriteFile() does to one good image before the run. Missing leaves no file and Empty one of
// no bytes; both end in the same result text.
enum class FileKind { Good, Short, Long, WrongMarker, Missing, Empty };

// One row of the table upload() works through: how the dock misbehaves, what is passed, and what
// the run must report.
struct UploadCase {
    const char* name;
    std::function<void(sim::DockFaults&)> faults;  // nullptr: no dock listens
    // Put after the arguments common to all rows.
    QStringList args;
    FileKind file;
    // Expected in three places: the run's exit code, the result event and the summary event. In
    // these rows 0 is done, 1 failed, 3 no connection, 4 an unusable file and 5 an upload that was
    // not confirmed.
    int exit;
    QStringList messages;  // in this order among the message events
    QString result;        // the result event's text
};

const std::vector<UploadCase>& UploadCases()
{
    // Built on the first call and kept, so upload_data() and upload() index the same rows and a
    // reference to one stays valid through the test.
    static const std::vector<UploadCase> cases{
        {"done", [](sim::DockFaults&) {}, {}, FileKind::Good, 0, {}, "Flash Upload Completed"},
        {"done without confirmation",
         [](sim::DockFaults&) {},
         {"--no-confirm"},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"no flash acknowledgements",
         [](sim::DockFaults& f) { f.noFlashAcks = true; },
         {},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"dock back after a reboot",
         [](sim::DockFaults& f) { f.rebootDelayMs = 300; },
         {},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"erase refused",
         [](sim::DockFaults& f) { f.refuse << "ERS"; },
         {},
         FileKind::Good,
         1,
         {"Failed to erase flash!"},
         "Flash Upload Failed!"},
        {"LDK refused",
         [](sim::DockFaults& f) { f.refuse << "LDK"; },
         {},
         FileKind::Good,
         1,
         {},
         "Failed to Load Kernel!"},
        {"PGR unanswered",
         [](sim::DockFaults& f) { f.silent << "PGR"; },
         {"--command-timeout", "0.3"},
         FileKind::Good,
         1,
         {"Failed PGR!"},
         "Failed to Load Kernel!"},
        {"RST refused",
         [](sim::DockFaults& f) { f.refuse << "RST"; },
         {},
         FileKind::Good,
         1,
         {},
         "Flash Upload Failed!"},
        {"data link dropped",
         [](sim::DockFaults& f) { f.dropDataAfter = 50000; },
         {},
         FileKind::Good,
         1,
         {},
         "Flash Upload Failed!"},
        {"old firmware after the reset",
         [](sim::DockFaults& f) { f.keepFirmware = true; },
         {},
         FileKind::Good,
         5,
         {},
         "Upload not confirmed"},
        {"dock not back in time",
         [](sim::DockFaults& f) { f.rebootDelayMs = 5000; },
         {"--confirm-timeout", "0.5"},
         FileKind::Good,
         5,
         {},
         "Upload not confirmed"},
        // A dock that restarts into its new firmware the moment it has
        // acknowledged "RST" ends both connections together with the reply.
        {"restart at once, data connection closed first",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::CloseDataFirst; },
         {"--no-confirm"},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"restart at once, control connection closed first",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::CloseControlFirst; },
         {"--no-confirm"},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"restart at once, confirmed",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::CloseDataFirst; },
         {},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        // The reply to "RST" is lost with the reset connections: the dock's
        // return decides, and only confirmation can tell.
        {"reset acknowledgement lost, dock back with the new firmware",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::ResetBoth; },
         {},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"reset acknowledgement lost, not confirmed",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::ResetBoth; },
         {"--no-confirm"},
         FileKind::Good,
         1,
         {},
         "Flash Upload Failed!"},
        {"reset acknowledgement lost, old firmware after the reset",
         [](sim::DockFaults& f) {
             // Both faults together: with the reply to "RST" lost, the old version coming back
             // counts as a failed upload (exit 1). When the reply did arrive, as in "old firmware
             // after the reset", the same version gives exit 5.
             f.restartAtOnce = sim::DockProtocol::LinkEnd::ResetBoth;
             f.keepFirmware = true;
         },
         {},
         FileKind::Good,
         1,
         {},
         "Flash Upload Failed!"},
        // The dock stops taking the image for a while and then goes on: every
        // byte still arrives, in order.
        {"user data not taken for a while",
         [](sim::DockFaults& f) {
             // The stall begins with 36864 of the image's 131072 bytes taken, so 94208 are still
             // to come when the dock goes on.
             f.stallDataAfter = 36864;
             // Gives the stall an end. The next row leaves this unset, and there the upload fails.
             f.stallForMs = 150;
         },
         {},
         FileKind::Good,
         0,
         {},
         "Flash Upload Completed"},
        {"user data never taken again",
         [](sim::DockFaults& f) { f.stallDataAfter = 36864; },
         {},
         FileKind::Good,
         1,
         {},
         "Flash Upload Failed!"},
        {"kernel refused",
         [](sim::DockFaults&) {},
         {"--kernel-dir", "/nonexistent/kv5-kernels"},
         FileKind::Good,
         1,
         {},
         "Upload refused."},
        {"unreachable", nullptr, {}, FileKind::Good, 3, {}, "Connection with dock failed!"},
        {"short file", [](sim::DockFaults&) {}, {}, FileKind::Short, 4, {}, "Invalid file size!"},
        {"long file", [](sim::DockFaults&) {}, {}, FileKind::Long, 4, {}, "Invalid file size!"},
        {"wrong marker",
         [](sim::DockFaults&) {},
         {},
         FileKind::WrongMarker,
         4,
         {},
         "Invalid file type (not for Veltrona KV5)!"},
        {"missing file", [](sim::DockFaults&) {}, {}, FileKind::Missing, 4, {}, "No flash data loaded!"},
        {"empty file", [](sim::DockFaults&) {}, {}, FileKind::Empty, 4, {}, "No flash data loaded!"},
        {"dry run with a bad file",
         [](sim::DockFaults&) {},
         {"--dry-run"},
         FileKind::Short,
         4,
         {},
         "Invalid file size!"},
    };
    return cases;
}

// The text passed to --dock is also the "dock" field of the events, and CliRun::Events() compares
// it exactly, so the tests use this one spelling for both.
QString Dock(const QHostAddress& address)
{
    return QStringLiteral("tcp:") + address.toString();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a _data partner
// once per row. The runs share this process, so settings a run leaves behind reach the next one
// unless cleanup() takes them back.
class TestCliCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void upload_data();
    void upload();
    void progressEventsCarryRateAndRemainingTime();
    void dryRunSendsNothingThatChangesTheDock();
    void threeDocksOneFailing();
    void interruptDuringWriteStopsSending();
    void otherCommands_data();
    void otherCommands();
    void discoverAndList();
    void usageErrors_data();
    void usageErrors();
    void plainAndTerminalOutput();

private:
    // With the default name each call replaces the file of the one before, so a path is good only
    // until the next call.
    QString WriteFile(FileKind kind, const QString& name = QStringLiteral("fw.bin"));
    QByteArray FileBytes() const;

    // Holds the firmware files and is deleted with them when the test object goes.
    QTemporaryDir FDir;
};

void TestCliCommands::initTestCase()
{
    QVERIFY(FDir.isValid());
    // Set once for the whole process. cleanup() leaves it alone, so it holds for the tests below
    // as well.
    platform::SetPacingScale(0.02);
}

// Qt Test calls this after each test function and after each data row, also when a check failed
// and returned early.
void TestCliCommands::cleanup()
{
    // interruptDuringWriteStopsSending() raises the request inside this process; left standing, it
    // would reach the runs that follow.
    kv5cli::ResetInterrupt();
    // The "kernel refused" row points the kernel folder at a path that does not exist. The setting
    // is put back so that later uploads find their kernels.
    KernelImages::SetFolderSetting({});
}

// Called once to write the file and again to work out the expected hash, so two builds must give
// the same bytes. That is why version, date and seed are all fixed here.
QByteArray TestCliCommands::FileBytes() const
{
    FirmwareImage image;
    image.Version = FileVersion;
    image.DateText = FileDate;
    image.Seed = 7;
    return image.Build();
}

// Gives the path back even for Missing, so the command line is handed a name with nothing behind
// it.
QString TestCliCommands::WriteFile(FileKind kind, const QString& name)
{
    const QString path = FDir.filePath(name);
    // Without this, the file of an earlier row would still be there for Missing. The call's result
    // is ignored, as there is nothing to remove the first time.
    QFile::remove(path);
    if (kind == FileKind::Missing)
        return path;
    QByteArray bytes = FileBytes();
    // Short and Long miss the right size of 131072 by one byte each way: 131071 and 131073.
    // WrongMarker swaps two neighbouring bytes and keeps the size, so the size check passes and
    // the file type is what gets refused. The swap changes something only while the two bytes
    // differ.
    if (kind == FileKind::Short)
        bytes.chop(1);
    else if (kind == FileKind::Long)
        bytes.append('\0');
    else if (kind == FileKind::WrongMarker)
        std::swap(bytes[2002], bytes[2003]);
    else if (kind == FileKind::Empty)
        bytes.clear();
    // Closed when the function returns, which flushes the bytes to disk before a caller starts the
    // run that reads them.
    QFile file(path);
    // QVERIFY returns without a value and so cannot be used in a function that returns a QString;
    // qFatal ends the whole test program instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestCliCommands::upload_data()
{
    QTest::addColumn<int>("index");
    // The column holds int, and QFETCH must ask for that same type, hence the cast from size_t.
    // The case's name becomes the row's name in the test log.
    for (std::size_t i = 0; i < UploadCases().size(); ++i)
        QTest::newRow(UploadCases()[i].name) << int(i);
}

// Starts the row's dock, runs one upload against it and then compares three views of the outcome:
// the exit code, the JSON events and what the dock itself received. Several checks apply only to
// rows with a certain result.
void TestCliCommands::upload()
{
    QFETCH(int, index);
    const UploadCase& c = UploadCases()[std::size_t(index)];
    // A fresh address for each row keeps it apart from the docks of other rows. In the
    // "unreachable" row nothing is started on it, which is what makes the connection fail.
    const QHostAddress address = testing::NextLoopbackAddress();
    // Declared outside the block so that the dock outlives the run and can be questioned
    // afterwards. It stays null for "unreachable".
    std::unique_ptr<sim::DockHost> host;
    // An empty lambda is still a function, so rows with `{}` as its body get a dock without
    // faults; only nullptr leaves the dock out.
    if (c.faults) {
        sim::DockFaults faults;
        c.faults(faults);
        host = std::make_unique<sim::DockHost>(address, faults);
        QVERIFY2(host->start(), qPrintable(testing::ListenError(address, host->errorString())));
    }

    // --json is what makes standard output readable for CliRun::Events(). The host lives on this
    // thread, and RunCli() keeps this thread's event loop turning until the command line is done.
    const CliRun run = RunCli(QStringList{"upload", WriteFile(c.file), "--dock", Dock(address), "--json"} + c.args);

    QCOMPARE(run.exitCode, c.exit);
    const QList<QJsonObject> results = run.Events(QStringLiteral("result"), Dock(address));
    // Exactly one result for the dock: a second one, say from a failure reported at two levels,
    // would fail here.
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().value("text").toString(), c.result);
    QCOMPARE(results.first().value("exit").toInt(), c.exit);
    QCOMPARE(run.Events(QStringLiteral("summary")).size(), 1);
    QCOMPARE(run.Events(QStringLiteral("summary")).first().value("exit").toInt(), c.exit);
    QStringList messages = run.Texts(QStringLiteral("message"));
    // Each match cuts the list behind itself, so the next expected text has to come later, while
    // other messages may stand in between. With {X, "Failed PGR!", Y} the match is at 1 and mid(2)
    // leaves {Y}. A row with no expected messages does not require that there were none.
    for (const QString& expected : c.messages) {
        const qsizetype at = messages.indexOf(expected);
        QVERIFY2(at >= 0, qPrintable(expected + " not among " + messages.join(" | ")));
        messages = messages.mid(at + 1);
    }

    // A refused upload may have asked the dock for its state with these two commands, but must not
    // have sent a byte of kernel or image. The row has a dock, so host is not null here.
    if (c.result == QLatin1String("Upload refused.")) {
        for (const QByteArray& command : host->commands())
            QVERIFY2(command == "REE" || command == "GFD", command.constData());
        QCOMPARE(host->simulator().received(sim::Channel::Data).size(), 0);
    }
    // A bad file has to be found before the dock is contacted, so not even a control connection
    // may have been opened. This holds for the dry run with a bad file too.
    if (c.exit == 4 && host)
        QCOMPARE(host->simulator().connectionCount(sim::Channel::Control), 0);  // nothing was sent
    if (c.exit == 0) {
        // What was sent is the file, and the result says so.
        QCOMPARE(results.first().value("fileSha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(FileBytes(), QCryptographicHash::Sha256).toHex()));
        // The dock's own hash is compared apart from the one in the result. In the rows with a
        // stall or a sudden restart this shows that no byte was lost, doubled or put out of order.
        QVERIFY(host->dock().imageComplete());
        QCOMPARE(host->dock().imageSha256(), QCryptographicHash::hash(FileBytes(), QCryptographicHash::Sha256));
        // The simulated dock has moved from 312 to the file's version, which shows it restarted
        // into the image and did not just store it.
        QCOMPARE(host->firmwareVersion(), FileVersion);
        QCOMPARE(host->dock().firmwareDate(), FileDate);
        // The version in the result comes from asking the dock again after its restart, so rows
        // that switch confirmation off are left out.
        if (!c.args.contains("--no-confirm"))
            QCOMPARE(results.first().value("dockVersion").toInt(), FileVersion);
    }
    // Two rows end with 5. One dock comes back with its old firmware and has a version to report;
    // the other is still away when its 0.5 seconds are over, so there is nothing to compare. The
    // --confirm-timeout argument tells them apart.
    if (c.exit == 5 && host->dock().resetCount() == 1 && !c.args.contains("--confirm-timeout")) {
        // What the dock reported is in the result.
        QCOMPARE(results.first().value("dockVersion").toInt(), 312);
        QVERIFY(results.first().value("detail").toString().contains("3.12"));
    }
}

void TestCliCommands::progressEventsCarryRateAndRemainingTime()
{
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const CliRun run = RunCli({"upload", WriteFile(FileKind::Good), "--dock", Dock(host.address()), "--json"});
    QCOMPARE(run.exitCode, 0);

    const QStringList stages = run.Texts(QStringLiteral("stage"));
    // The whole list is compared, so a stage that is added, dropped, renamed or moved fails here.
    QCOMPARE(stages,
             (QStringList{"Connecting", "Reading the dock's firmware", "Loading Kernel", "Erasing Flash",
                          "Writing Flash", "Resetting the dock", "Waiting for the dock to restart"}));
    QCOMPARE(run.Events(QStringLiteral("connected")).size(), 1);
    // Below any byte count, so that a first write event at 0 bytes still passes the strict
    // comparison in the loop.
    qint64 lastWritten = -1;
    int writeEvents = 0;
    for (const QJsonObject& e : run.Events(QStringLiteral("progress"))) {
        QVERIFY(e.contains("bytes") && e.contains("total") && e.contains("rate") && e.contains("remaining"));
        // Each stage counts against a total of its own: 4096 bytes for the kernel, 131072 for the
        // image.
        if (e.value("stage").toString() == QLatin1String("kernel"))
            QCOMPARE(e.value("total").toInt(), 4096);
        // Only the write stage goes into the rising count, because the bytes of another stage
        // belong to another total.
        if (e.value("stage").toString() != QLatin1String("write"))
            continue;
        ++writeEvents;
        QCOMPARE(e.value("total").toInt(), 131072);
        // Strictly rising: the same count sent twice is an error as well.
        QVERIFY(e.value("bytes").toInteger() > lastWritten);
        lastWritten = e.value("bytes").toInteger();
    }
    QVERIFY(writeEvents >= 2);  // at most four a second, and the stage's end
    // The last event must reach the total, so limiting how often progress is sent may not swallow
    // the end of the stage.
    QCOMPARE(lastWritten, 131072);
    // The JSON stream is on standard output alone.
    QVERIFY(run.err.isEmpty());
}

void TestCliCommands::dryRunSendsNothingThatChangesTheDock()
{
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const CliRun run =
        RunCli({"upload", WriteFile(FileKind::Good), "--dock", Dock(host.address()), "--dry-run", "--json"});
    QCOMPARE(run.exitCode, 0);

    // Only the three-letter codes are kept, which leaves out whatever follows them in a command.
    QList<QByteArray> codes;
    for (const QByteArray& command : host.commands())
        codes << command.left(3);
    // The list is compared whole and in order: a dry run does talk to the dock, but with these two
    // queries and nothing else.
    QCOMPARE(codes, (QList<QByteArray>{"REE", "GFD"}));
    QCOMPARE(host.simulator().received(sim::Channel::Data).size(), 0);
    QCOMPARE(host.dock().resetCount(), 0);

    const QJsonObject result = run.Events(QStringLiteral("result")).first();
    // The dock's version and the file's stand side by side in the result, 312 against 261, since
    // nothing was replaced.
    QCOMPARE(result.value("dockVersion").toInt(), 312);
    QCOMPARE(result.value("fileVersion").toInt(), FileVersion);
    QCOMPARE(result.value("fileDate").toString(), QString::fromLatin1(FileDate));
    QCOMPARE(result.value("fileSha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(FileBytes(), QCryptographicHash::Sha256).toHex()));
    // Joined into one text so that each figure may appear on whichever info line. The size is
    // looked for with its thousands separator.
    const QString plan = run.Texts(QStringLiteral("info")).join('\n');
    QVERIFY2(plan.contains("3.12") && plan.contains("2.61") && plan.contains("131,072"), qPrintable(plan));
}

void TestCliCommands::threeDocksOneFailing()
{
    // Held by pointer so that the docks stay where they are while the vector grows. They must live
    // until the checks after the run.
    std::vector<std::unique_ptr<sim::DockHost>> hosts;
    QStringList args{"upload", WriteFile(FileKind::Good), "--json"};
    for (int i = 0; i < 3; ++i) {
        sim::DockFaults faults;
        // The failing dock is the middle one: a run that stopped at the first failure, or let it
        // spill over to its neighbours, would show in dock 0 or dock 2.
        if (i == 1)
            faults.refuse << "ERS";
        hosts.push_back(std::make_unique<sim::DockHost>(testing::NextLoopbackAddress(), faults));
        QVERIFY(hosts.back()->start());
        args << "--dock" << Dock(hosts.back()->address());
    }

    const CliRun run = RunCli(args);

    // One failure decides the exit code of the whole run, although two of the three uploads
    // succeeded.
    QCOMPARE(run.exitCode, 1);
    const QJsonObject summary = run.Events(QStringLiteral("summary")).first();
    const QJsonArray docks = summary.value("docks").toArray();
    QCOMPARE(docks.size(), 3);
    const int expected[] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        // The summary lists the docks in the order of the command line, whichever of them finished
        // first.
        QCOMPARE(docks.at(i).toObject().value("dock").toString(), Dock(hosts[std::size_t(i)]->address()));
        QCOMPARE(docks.at(i).toObject().value("exit").toInt(), expected[i]);
        const bool good = expected[i] == 0;
        QCOMPARE(hosts[std::size_t(i)]->dock().imageComplete(), good);
        // The refused erase comes before any writing, so the failing dock still runs 312.
        QCOMPARE(hosts[std::size_t(i)]->firmwareVersion(), good ? FileVersion : 312);
    }
    // The failing dock's message carries its name, and only its.
    const QList<QJsonObject> messages = run.Events(QStringLiteral("message"));
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().value("dock").toString(), Dock(hosts[1]->address()));
    QCOMPARE(messages.first().value("text").toString(), QStringLiteral("Failed to erase flash!"));
}

void TestCliCommands::interruptDuringWriteStopsSending()
{
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    // The interrupt is raised from inside the output callback, on the job's thread, so it falls
    // within the write stage however fast the machine is. Later progress lines may raise it again,
    // which changes nothing here.
    const CliRun run = RunCli({"upload", WriteFile(FileKind::Good), "--dock", Dock(host.address()), "--json"},
                              [](const QByteArray& bytes) {
                                  // Past 10240 bytes but short of the end: the dock holds part of
                                  // an image, and there is still something left to stop.
                                  if (IsWriteProgressPast(bytes, 10240))
                                      kv5cli::RequestInterrupt();
                              });
    // The usual exit code of a program ended by Ctrl+C: 128 plus 2, the number of SIGINT.
    QCOMPARE(run.exitCode, 130);
    const QJsonObject result = run.Events(QStringLiteral("result")).first();
    QCOMPARE(result.value("text").toString(), QStringLiteral("Upload interrupted"));
    // Writing follows the erase, so by now the old firmware is gone and the user has to be told
    // that the dock needs another upload.
    QVERIFY(result.value("detail").toString().contains("needs a new upload"));
    QCOMPARE(run.Events(QStringLiteral("summary")).first().value("result").toString(), QStringLiteral("interrupted"));

    // The command line has returned, but the dock's sockets learn of the closed connections only
    // through this thread's event loop. The wait gives them up to two seconds; its outcome is not
    // used, so the next line checks the condition again.
    platform::WaitUntil(2000, 10, [&] { return !host.simulator().isConnected(sim::Channel::Data); });
    QVERIFY(!host.simulator().isConnected(sim::Channel::Data));
    QVERIFY(!host.simulator().isConnected(sim::Channel::Control));
    QVERIFY(!host.dock().imageComplete());
    // The interrupt comes soon after 10240 bytes. The limit of 65536 leaves room for what was
    // already on its way, yet fails if sending simply went on.
    QVERIFY(host.dock().image().size() < 131072 / 2);
    // A reset would make the dock restart with an incomplete image.
    for (const QByteArray& command : host.commands())
        QVERIFY(!command.startsWith("RST"));
    QVERIFY(run.Texts(QStringLiteral("message")).isEmpty());  // no complaints about the closed link
}

void TestCliCommands::otherCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("refused");

    QTest::newRow("info") << "info" << 0 << "Current dock flash version is 3.12 , Mar 14 2025 10:21:07" << false;
    QTest::newRow("info refused") << "info" << 1 << "The dock did not answer the firmware query." << true;
    QTest::newRow("clear-eeprom") << "clear-eeprom" << 0 << "EEProm Cleared!" << false;
    QTest::newRow("clear-eeprom refused") << "clear-eeprom" << 1 << "The dock did not send its configuration." << true;
    // The text of this result contains the time that was set, so the expected text stays empty and
    // otherCommands() checks only how it begins.
    QTest::newRow("set-time") << "set-time" << 0 << "" << false;
    QTest::newRow("set-time refused") << "set-time" << 1 << "The dock did not acknowledge the clock setting." << true;
    QTest::newRow("test-email") << "test-email" << 0 << "The dock sent the test e-mail." << false;
    QTest::newRow("test-email refused") << "test-email" << 1 << "The dock did not accept the test e-mail request."
                                        << true;
}

void TestCliCommands::otherCommands()
{
    QFETCH(QString, command);
    QFETCH(int, exit);
    QFETCH(QString, result);
    QFETCH(bool, refused);

    sim::DockFaults faults;
    // One set of refusals serves all the refused rows: whichever of these codes a command sends,
    // the dock turns it down, and the row's text shows how that command reports it.
    if (refused)
        faults.refuse << "REE"
                      << "STC"
                      << "TEM";
    sim::DockHost host(testing::NextLoopbackAddress(), faults);
    QVERIFY(host.start());
    // Taken before the run, to show afterwards which bytes the command left as they were.
    const QByteArray before = host.dock().configuration();

    const CliRun run = RunCli({command, "--dock", Dock(host.address()), "--json"});

    QCOMPARE(run.exitCode, exit);
    const QString text = run.Events(QStringLiteral("result")).first().value("text").toString();
    if (result.isEmpty())
        QVERIFY2(text.startsWith("Dock clock set to "), qPrintable(text));
    else
        QCOMPARE(text, result);

    if (command == QLatin1String("clear-eeprom")) {
        // When the dock refuses to send its configuration, nothing may be written back, because
        // there is no copy to change.
        QCOMPARE(host.dock().writeCount(), refused ? 0 : 1);
        if (!refused) {
            // Clearing zeroes bytes 10 to 19; the ten bytes before them must come through the
            // reading and writing back unchanged.
            QCOMPARE(host.dock().configuration().mid(10, 10), QByteArray(10, '\0'));
            QCOMPARE(host.dock().configuration().left(10), before.left(10));
        }
    }
    if (command == QLatin1String("set-time") && !refused) {
        const QByteArray clock = host.dock().clock();
        // Seven bytes, the last of them the year counted from 2000: 26 for 2026. Only the year is
        // compared, as the smaller units can move on between the command and this check.
        QCOMPARE(clock.size(), 7);
        QCOMPARE(int(quint8(clock.at(6))), QDate::currentDate().year() - 2000);
    }
}

void TestCliCommands::discoverAndList()
{
    sim::DiscoveryResponder responder;
    // The responder answers on this address, and the command is told to enquire there, so the
    // search stays on the loopback interface.
    const QHostAddress dock = testing::NextLoopbackAddress();
    QVERIFY(responder.start(dock));
    const QHostAddress local = testing::NextLoopbackAddress();
    const CliRun run = RunCli({"discover", "--timeout", "0.5", "--json", "--test-enquiry-address", dock.toString(),
                               "--test-local-address", local.toString()});
    QCOMPARE(run.exitCode, 0);
    const QList<QJsonObject> found = run.Events(QStringLiteral("info"));
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().value("address").toString(), dock.toString());
    QCOMPARE(found.first().value("name").toString(), QStringLiteral("KV5 Dock"));
    // The "dock" field has the form --dock takes, so a dock that was found can be named in the
    // next command as it is printed.
    QCOMPARE(found.first().value("dock").toString(), Dock(dock));
    QCOMPARE(run.Texts(QStringLiteral("result")), QStringList{"1 dock(s) answered"});

    // No USB driver with docks in this process: an empty list is no error.
    const CliRun list = RunCli({"list", "--json", "--usb-backend", "none"});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.Texts(QStringLiteral("result")), QStringList{"No devices found!"});
}

void TestCliCommands::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{"flash", "--dock", "tcp:127.0.0.1"};
    QTest::newRow("upload without file") << QStringList{"upload", "--dock", "tcp:127.0.0.1"};
    QTest::newRow("no dock") << QStringList{"info"};
    QTest::newRow("bad dock") << QStringList{"info", "--dock", "serial:1"};
    QTest::newRow("same dock twice") << QStringList{"info", "--dock", "tcp:127.0.0.1", "--dock", "tcp:127.0.0.1"};
    QTest::newRow("unknown option") << QStringList{"info", "--dock", "tcp:127.0.0.1", "--fast"};
    QTest::newRow("dry run on info") << QStringList{"info", "--dock", "tcp:127.0.0.1", "--dry-run"};
    // The file "f" need not exist: a bad option is reported with exit 2 before any file is opened,
    // not with the 4 of a missing file.
    QTest::newRow("bad timeout") << QStringList{"upload", "f", "--dock", "tcp:127.0.0.1", "--confirm-timeout", "x"};
    QTest::newRow("list with dock") << QStringList{"list", "--dock", "tcp:127.0.0.1"};
    QTest::newRow("unknown USB backend") << QStringList{"list", "--usb-backend", "floppy"};
}

// No dock is started for these rows, as each run has to end at its command line. Standard output
// stays empty, so a program reading it never gets half a stream.
void TestCliCommands::usageErrors()
{
    QFETCH(QStringList, args);
    const CliRun run = RunCli(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("kv5flash --help"));
    QVERIFY(run.out.isEmpty());
}

// Feeds events straight to the two outputs for people, without a command line or a dock, and
// collects what they write.
void TestCliCommands::plainAndTerminalOutput()
{
    QByteArray out;
    QByteArray err;
    auto toOut = [&out](const QByteArray& b) { out += b; };
    auto toErr = [&err](const QByteArray& b) { err += b; };

    kv5cli::Event progress;
    progress.kind = kv5cli::Event::Kind::Progress;
    progress.dock = "tcp:a";
    progress.stage = "write";
    progress.text = "Writing Flash";
    progress.total = 1000;

    // Plain: a line per tenth; messages to standard error with the dock in front.
    auto plain = kv5cli::MakePlainOutput(toOut, toErr);
    // This posts 21 events, but only 11 lines may come out, one each for 0, 10, 20 and so on up to
    // 100 percent. 50 of 1000 bytes is 5 percent, still in the tenth shown at 0, and so prints
    // nothing.
    for (int bytes = 0; bytes <= 1000; bytes += 50) {
        progress.bytes = bytes;
        plain->Post(progress);
    }
    QCOMPARE(out.count('\n'), 11);
    kv5cli::Event message;
    message.kind = kv5cli::Event::Kind::Message;
    message.dock = "tcp:a";
    message.text = "Failed to erase flash!";
    plain->Post(message);
    QCOMPARE(err, QByteArray("tcp:a: Failed to erase flash!\n"));

    // Terminal: one bar per dock; a message goes above the bars, which are drawn again.
    out.clear();
    err.clear();
    // Both docks are named from the start, so the second has its bar before any event of its own
    // arrives.
    auto terminal = kv5cli::MakeTerminalOutput(toOut, toErr, {"tcp:a", "tcp:b"}, 100);
    progress.bytes = 500;
    terminal->Post(progress);
    // Half of the 24 cells are filled for 500 of 1000 bytes.
    QVERIFY(out.contains("[############............]  50%"));
    // What was drawn so far, so that the check after the message looks only at the part added
    // since.
    const QByteArray drawn = out;
    terminal->Post(message);
    // Back to the start of the line, up two lines, then clear to the end of the screen. The 2 is
    // the number of bars and would have to follow the number of docks above.
    QVERIFY(out.mid(drawn.size()).startsWith("\r\x1b[2A\x1b[J"));  // the two bar lines taken away
    QCOMPARE(err, QByteArray("tcp:a: Failed to erase flash!\n"));
    // No event was posted for tcp:b, so its name appears twice only if its bar was drawn with the
    // first event and again after the message.
    QVERIFY(out.endsWith("\n") && out.count("tcp:b") >= 2);
}

// An application object without a GUI is enough: it supplies the event loop on which the simulated
// docks run.
QTEST_GUILESS_MAIN(TestCliCommands)
#include "test_cli_commands.moc"
