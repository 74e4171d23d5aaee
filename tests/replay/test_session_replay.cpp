// Session recordings: kv5flash --record against the simulated dock with each
// of its faults, the recording replayed by a ReplayDock through kv5flash and
// through the dock operations the window runs (ops::DockSession), with the
// same outcome; the recordings kept in the repository replay too.
//
// To make the kept recordings again (after a change to what the host sends):
//     KV5_REGENERATE_RECORDINGS=1 build/tests/replay/test_session_replay live
// writes tests/replay/recordings/<case>.jsonl; commit them with the change.

#include "CliRun.h"
#include "dock/SessionRecording.h"
#include "dock/TVeltronaKV5Dock.h"
#include "ops/DockSession.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "sim/DockHost.h"
#include "sim/ReplayDock.h"
#include "testing/LoopbackAddresses.h"
#include "testing/RecordingMessageSink.h"
#include "tools/FirmwareImage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

// One row drives a command twice: against a simulated dock with the row's faults while recording,
// then against the replay of that recording.
struct ReplayCase {
    const char* name;  // also the kept recording: recordings/<name>.jsonl
    QString command;   // upload, info, clear-eeprom
    // Changes a default DockFaults in place; an empty body leaves the dock without faults.
    std::function<void(sim::DockFaults&)> faults;
    QStringList args;
    int exit;
    // Compared with startsWith, so the program may add more text after it.
    QString result;  // the result's text
};

// live_data() and kept_data() hand out positions in this list, and two tests pick rows by place:
// the first must stay a good upload and the last must stay clear-eeprom.
const std::vector<ReplayCase>& Cases()
{
    // In data-dropped, 4096 equals the two kernel pieces, 2304 + 1792, and 40000 is less than the
    // 131072 bytes of the image, so the data stops partway through the upload. The rows where the
    // host has to wait for something that never comes pass a timeout of 1 to keep that wait short.
    static const std::vector<ReplayCase> cases{
        {"upload-good", "upload", [](sim::DockFaults&) {}, {}, 0, "Flash Upload Completed"},
        {"info", "info", [](sim::DockFaults&) {}, {}, 0, "Current dock flash version is 3.12"},
        {"erase-refused", "upload", [](sim::DockFaults& f) { f.refuse << "ERS"; }, {}, 1, "Flash Upload Failed!"},
        {"pgr-silent",
         "upload",
         [](sim::DockFaults& f) { f.silent << "PGR"; },
         {"--command-timeout", "1"},
         1,
         "Failed to Load Kernel!"},
        {"data-dropped",
         "upload",
         [](sim::DockFaults& f) { f.dropDataAfter = 4096 + 40000; },
         {},
         1,
         "Flash Upload Failed!"},
        {"no-flash-acks", "upload", [](sim::DockFaults& f) { f.noFlashAcks = true; }, {}, 0, "Flash Upload Completed"},
        {"keep-firmware",
         "upload",
         [](sim::DockFaults& f) { f.keepFirmware = true; },
         {"--confirm-timeout", "1"},
         5,
         "Upload not confirmed"},
        {"restart-at-once",
         "upload",
         [](sim::DockFaults& f) { f.restartAtOnce = sim::DockProtocol::LinkEnd::CloseDataFirst; },
         {},
         0,
         "Flash Upload Completed"},
        {"clear-eeprom", "clear-eeprom", [](sim::DockFaults&) {}, {}, 0, "EEProm Cleared!"},
    };
    return cases;
}

// The same text serves as the --dock argument and as the dock's name in a recording, which
// recordingHoldsTheSession() compares.
QString Dock(const QHostAddress& address)
{
    return QStringLiteral("tcp:") + address.toString();
}

// A file that cannot be opened and an empty file both come back as an empty array; a caller that
// must tell why has to check first, as kept() does.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A dock on a fresh loopback address that answers as the recording's first dock did.
struct ReplayRig {
    // Stops the whole program with qFatal when a step fails: a QVERIFY here would only return from
    // the constructor, and the test would go on with half a rig.
    explicit ReplayRig(const QByteArray& text)
        : host(testing::NextLoopbackAddress())
    {
        QString why;
        recording = session::Parse(text, &why);
        if (!recording)
            qFatal("recording unreadable: %s", qPrintable(why));
        if (!host.start())
            qFatal("%s", qPrintable(testing::ListenError(host.address(), host.errorString())));
        // The two link callbacks keep this plain pointer, so the simulator inside host has to
        // outlive the replay.
        sim::DockSimulator* simulator = &host.simulator();
        // Only the events of the first dock named in the recording are played; value(0) gives an
        // empty name instead of failing when there is none.
        replay = std::make_unique<sim::ReplayDock>(
            recording->EventsOf(recording->Docks().value(0)), recording->header.redacted, host.dock(),
            sim::ReplayDock::LinkControl{[simulator](sim::Channel c) { simulator->resetConnection(c); },
                                         [simulator](sim::Channel c) { simulator->closeConnection(c); }});
        // Set before a client can know the address, since callers read it from the finished rig.
        replay->setFast(true);
    }

    // Always filled once the constructor has returned, because a failed parse ends the program
    // there.
    std::optional<session::Recording> recording;
    sim::DockHost host;
    // Declared after host so that it is destroyed first, while the simulator its callbacks point
    // to still exists.
    std::unique_ptr<sim::ReplayDock> replay;
};

}  // namespace

// The tests share one temporary folder and one firmware image. Each test gives its recording a
// name of its own there, so rows do not overwrite each other's files.
class TestSessionReplay : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // Recorded live with each fault, then replayed through kv5flash: the same
    // exit code and result; the replay played the whole recording.
    void live_data();
    void live();
    // The kept recordings replay through kv5flash with the outcome of their row.
    void kept_data();
    void kept();
    // ... and through the dock operations the window runs.
    void keptThroughDockSession_data();
    void keptThroughDockSession();

    // What a recording holds: the header, the dock, the firmware by hash, user
    // data by size and hash, never the image's bytes.
    void recordingHoldsTheSession();
    // --record-redacted zeroes the configuration payload and keeps its length;
    // the replay of it gives the same outcome.
    void redactedRecording();
    // A host that does what the recording does not have: one line that says
    // where, what was expected and what came; the link is closed.
    void mismatchSaysWhere_data();
    void mismatchSaysWhere();
    // A recording that cannot be written costs one warning line, never the upload.
    void unwritableRecording();

private:
    QString FirmwareFile();
    CliRun Run(const ReplayCase& c, const QHostAddress& address, const QStringList& more = {});

    // Holds fw.bin and the recordings made during the run; Qt removes the folder when the test
    // object is destroyed.
    QTemporaryDir FDir;
};

void TestSessionReplay::initTestCase()
{
    QVERIFY(FDir.isValid());
    // Run() passes the same 0.02 to kv5flash with --test-pacing. This call sets it for
    // keptThroughDockSession(), which uses the dock classes directly and has no command line.
    platform::SetPacingScale(0.02);
}

void TestSessionReplay::cleanup()
{
    // Qt Test calls this after each row, so an interrupt state left by one run does not carry over
    // into the next.
    kv5cli::ResetInterrupt();
}

QString TestSessionReplay::FirmwareFile()
{
    // The same bytes every time: the kept recordings name the image by its SHA-256.
    const QString path = FDir.filePath(QStringLiteral("fw.bin"));
    // Built on the first call only. The QFile goes out of scope inside this block, which closes
    // the file before its path is handed out.
    if (!QFile::exists(path)) {
        FirmwareImage image;
        // recordingHoldsTheSession() expects this version in the firmware event. A change to any
        // of the three values changes the hash, and the kept upload recordings would then no
        // longer match.
        image.Version = 261;
        image.DateText = "Dec 14 2026 04:25:10";
        image.Seed = 7;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image.Build()) != 131072)
            qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

// Puts the command first, then the image for an upload, the options common to all runs, the row's
// own options, and last the caller's extra ones. For pgr-silent that means upload, the image path,
// the common options, then --command-timeout 1.
CliRun TestSessionReplay::Run(const ReplayCase& c, const QHostAddress& address, const QStringList& more)
{
    QStringList args{c.command};
    if (c.command == QLatin1String("upload"))
        args << FirmwareFile();
    args << QStringLiteral("--dock") << Dock(address) << QStringLiteral("--json") << QStringLiteral("--no-history")
         << QStringLiteral("--test-pacing") << QStringLiteral("0.02") << c.args << more;
    return RunCli(args);
}

void TestSessionReplay::live_data()
{
    // The column carries just the position; the test looks the row up again with Cases()[index].
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < Cases().size(); ++i)
        QTest::newRow(Cases()[i].name) << int(i);
}

void TestSessionReplay::live()
{
    QFETCH(int, index);
    const ReplayCase& c = Cases()[index];
    const QString path = FDir.filePath(QStringLiteral("%1.jsonl").arg(c.name));

    sim::DockFaults faults;
    c.faults(faults);
    CliRun recorded;
    {
        // The inner block ends this host before the replay starts, so the second run cannot be
        // answered by the dock that was recorded.
        sim::DockHost host(testing::NextLoopbackAddress(), faults);
        if (!host.start())
            QFAIL(qPrintable(testing::ListenError(host.address(), host.errorString())));
        recorded = Run(c, host.address(), {QStringLiteral("--record"), path});
    }
    // The recorded run is checked against the table first, so a recording with the wrong outcome
    // is not used as the yardstick below.
    QCOMPARE(recorded.exitCode, c.exit);
    // value(0) gives an empty string when no result was printed. That fails the comparison instead
    // of reading past the end of the list.
    QVERIFY2(recorded.Texts(QStringLiteral("result")).value(0).startsWith(c.result),
             qPrintable(recorded.Texts(QStringLiteral("result")).join('|')));

    // The rig's own host is started without the row's faults, so what goes wrong in the second run
    // has to come from the recording.
    ReplayRig rig(ReadAll(path));
    const CliRun replayed = Run(c, rig.host.address());
    // Asked before the exit codes are compared, because the mismatch line tells the cause and a
    // differing exit code only its effect.
    QVERIFY2(!rig.replay->failed(), qPrintable(rig.replay->mismatch()));
    // From here on the yardstick is the recorded run, not the table: result and message texts must
    // be equal in full.
    QCOMPARE(replayed.exitCode, recorded.exitCode);
    QCOMPARE(replayed.Texts(QStringLiteral("result")), recorded.Texts(QStringLiteral("result")));
    QCOMPARE(replayed.Texts(QStringLiteral("message")), recorded.Texts(QStringLiteral("message")));

    // Reached only when every check above has passed, so a failing case leaves its kept recording
    // as it was.
    if (qEnvironmentVariableIsSet("KV5_REGENERATE_RECORDINGS")) {
        const QString kept = QStringLiteral(KV5_REPLAY_RECORDINGS "/%1.jsonl").arg(c.name);
        // QFile::copy does not overwrite an existing file. The result of remove is not checked, as
        // a new case has nothing to remove yet.
        QFile::remove(kept);
        QVERIFY(QFile::copy(path, kept));
    }
}

void TestSessionReplay::kept_data()
{
    // Uses the same rows, so each case added to Cases() also needs a kept recording.
    live_data();
}

void TestSessionReplay::kept()
{
    QFETCH(int, index);
    const ReplayCase& c = Cases()[index];
    const QByteArray text = ReadAll(QStringLiteral(KV5_REPLAY_RECORDINGS "/%1.jsonl").arg(c.name));
    // Has to come before the rig, whose constructor would end the whole program on unreadable text
    // instead of failing this row.
    QVERIFY2(!text.isEmpty(), "no kept recording: make them as the head of this file says");

    ReplayRig rig(text);
    const CliRun replayed = Run(c, rig.host.address());
    QVERIFY2(!rig.replay->failed(), qPrintable(rig.replay->mismatch()));
    // No live run exists here to compare with, so the table gives the expected outcome.
    QCOMPARE(replayed.exitCode, c.exit);
    QVERIFY2(replayed.Texts(QStringLiteral("result")).value(0).startsWith(c.result),
             qPrintable(replayed.Texts(QStringLiteral("result")).join('|')));
}

void TestSessionReplay::keptThroughDockSession_data()
{
    // The outcomes mirror the exit codes of the same cases: Done for 0, Failed for 1, NotConfirmed
    // for 5. The rows are limited to info and uploads, the two operations the test body can run.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("text");
    QTest::newRow("upload-good") << "upload-good" << int(ops::Outcome::Done) << "Flash Upload Completed";
    QTest::newRow("info") << "info" << int(ops::Outcome::Done) << "Current dock flash version is 3.12";
    QTest::newRow("erase-refused") << "erase-refused" << int(ops::Outcome::Failed) << "Flash Upload Failed!";
    QTest::newRow("data-dropped") << "data-dropped" << int(ops::Outcome::Failed) << "Flash Upload Failed!";
    QTest::newRow("keep-firmware") << "keep-firmware" << int(ops::Outcome::NotConfirmed) << "Upload not confirmed";
    QTest::newRow("restart-at-once") << "restart-at-once" << int(ops::Outcome::Done) << "Flash Upload Completed";
}

void TestSessionReplay::keptThroughDockSession()
{
    QFETCH(QString, name);
    QFETCH(int, outcome);
    QFETCH(QString, text);
    ReplayRig rig(ReadAll(QStringLiteral(KV5_REPLAY_RECORDINGS "/%1.jsonl").arg(name)));

    platform::RecordingMessageSink sink;
    // Declared after the sink, so it is destroyed before the sink it points to.
    const platform::ScopedThreadMessageSink scope(&sink);
    TVeltronaKV5Dock dock;
    dock.SetTimerInterval(10000);
    dock.EthernetAddress = rig.host.address().toString();
    ops::DockSession session(dock);
    ops::OperationResult result = session.Connect();
    // Connecting has to succeed in the failing rows too; their faults show only in the operation
    // that follows.
    QCOMPARE(int(result.Result), int(ops::Outcome::Done));
    if (name == QLatin1String("info")) {
        result = session.Info();
    } else {
        FlashImage::Problem why;
        const std::optional<FlashImage> image = FlashImage::Load(FirmwareFile(), &why);
        QVERIFY(image);
        ops::DockSession::UploadOptions options;
        // Matches the short --confirm-timeout of the keep-firmware case, where the confirmation
        // does not come and the wait runs to its end.
        options.ConfirmTimeoutMs = 1000;
        result = session.Upload(*image, options);
    }
    // Closed before the replay is asked for its verdict, so a mismatch during closing would count
    // as well.
    session.Close();
    QVERIFY2(!rig.replay->failed(), qPrintable(rig.replay->mismatch()));
    QCOMPARE(int(result.Result), outcome);
    QVERIFY2(result.Text.startsWith(text), qPrintable(result.Text));
}

void TestSessionReplay::recordingHoldsTheSession()
{
    const QString path = FDir.filePath(QStringLiteral("holds.jsonl"));
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    const CliRun run = Run(Cases()[0], host.address(), {QStringLiteral("--record"), path});
    QCOMPARE(run.exitCode, 0);

    const QByteArray text = ReadAll(path);
    QString why;
    const std::optional<session::Recording> recording = session::Parse(text, &why);
    QVERIFY2(recording, qPrintable(why));
    QCOMPARE(recording->header.program, QStringLiteral("kv5flash"));
    QVERIFY(!recording->header.programVersion.isEmpty());
    QVERIFY(recording->header.started.isValid());
    QCOMPARE(recording->Docks(), QStringList{Dock(host.address())});

    const QByteArray image = ReadAll(FirmwareFile());
    const QByteArray imageSha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    int firmware = 0;
    QList<qint64> kernelPieces;
    qint64 imageBytes = 0;
    for (const session::Event& e : recording->events) {
        if (e.kind == session::Event::Kind::Firmware) {
            ++firmware;
            QCOMPARE(e.version, 261);
            QCOMPARE(e.sha256, imageSha);
        }
        // Looks at data blocks sent by the host. Whatever is not marked as kernel counts as image,
        // so a stray block would spoil the exact total checked below.
        if (e.kind == session::Event::Kind::Block && e.out && e.data) {
            QVERIFY(e.summarised);
            if (e.part == QLatin1String("kernel"))
                kernelPieces << e.size;
            else
                imageBytes += e.size;
        }
    }
    QCOMPARE(firmware, 1);
    // A list and not a sum: the two pieces must come in this order and with these sizes, 4096
    // bytes together.
    QCOMPARE(kernelPieces, (QList<qint64>{2304, 1792}));
    QCOMPARE(imageBytes, qint64(131072));
    // The image is named, never stored: no run of its bytes in the file.
    QVERIFY(!text.contains(image.mid(4096, 64).toHex()));
    // The limit is 65536 bytes, half the image's 131072, so a stored image would exceed it even as
    // raw bytes, and more so as hex.
    QVERIFY(text.size() < 64 * 1024);
}

void TestSessionReplay::redactedRecording()
{
    const ReplayCase& c = Cases().back();  // clear-eeprom: reads and writes the configuration
    // Guards the use of back(): a row added at the end of Cases() fails here instead of testing
    // another command.
    QCOMPARE(c.command, QStringLiteral("clear-eeprom"));
    const QString path = FDir.filePath(QStringLiteral("redacted.jsonl"));
    CliRun recorded;
    {
        sim::DockHost host(testing::NextLoopbackAddress());
        QVERIFY(host.start());
        recorded = Run(c, host.address(), {QStringLiteral("--record-redacted"), path});
    }
    QCOMPARE(recorded.exitCode, 0);
    const std::optional<session::Recording> recording = session::Parse(ReadAll(path), nullptr);
    QVERIFY(recording);
    QVERIFY(recording->header.redacted);
    int redacted = 0;
    for (const session::Event& e : recording->events) {
        if (!e.redacted)
            continue;
        ++redacted;
        // Finds where the configuration starts. A sent message has its three-letter command in
        // front, a reply has "ACK". For a reply of 507 bytes that begins with "ACK" the offset is
        // 0 + 3, which leaves 504.
        const qsizetype payload = e.out ? 3 : e.bytes.indexOf("ACK") + 3;
        QCOMPARE(e.bytes.size() - payload, qsizetype(504));
        QCOMPARE(e.bytes.mid(payload), QByteArray(504, '\0'));
    }
    // Without this count the loop would also pass on a recording with no redacted event at all.
    QCOMPARE(redacted, 2);  // the reply to "REE", the "WEE"

    ReplayRig rig(ReadAll(path));
    // The host now reads 504 zero bytes as the configuration, and the outcome must still be the
    // recorded one.
    const CliRun replayed = Run(c, rig.host.address());
    QVERIFY2(!rig.replay->failed(), qPrintable(rig.replay->mismatch()));
    QCOMPARE(replayed.exitCode, recorded.exitCode);
    QCOMPARE(replayed.Texts(QStringLiteral("result")), recorded.Texts(QStringLiteral("result")));
}

void TestSessionReplay::mismatchSaysWhere_data()
{
    // Each row plays a recording to a host that departs from it in another way: a different
    // command at once, a longer session than the one recorded, and the same upload with different
    // image bytes.
    QTest::addColumn<QString>("recording");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("got");
    QTest::newRow("another command") << "info" << QStringList{"set-time"} << "expected the command REE"
                                     << "got the command STC";
    QTest::newRow("beyond the end") << "info" << QStringList{"upload", "fw.bin"}
                                    << "at the end of the recording, after event"
                                    << "got the command";
    QTest::newRow("other image") << "upload-good" << QStringList{"upload", "other.bin"} << "with SHA-256"
                                 << "got other bytes";
}

void TestSessionReplay::mismatchSaysWhere()
{
    QFETCH(QString, recording);
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    QFETCH(QString, got);
    // The names in the rows stand for files made at run time and are replaced by full paths.
    // set-time has no second argument, so value(1) is empty and neither test applies.
    if (args.value(1) == QLatin1String("fw.bin"))
        args[1] = FirmwareFile();
    if (args.value(1) == QLatin1String("other.bin")) {
        FirmwareImage image;
        image.Version = 261;
        image.DateText = "Dec 14 2026 04:25:10";
        // Differs from FirmwareFile() in the seed alone, so version, date and size agree and only
        // the hash can tell the images apart.
        image.Seed = 8;
        QFile file(FDir.filePath(args.at(1)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image.Build()) == 131072);
        args[1] = file.fileName();
    }
    ReplayRig rig(ReadAll(QStringLiteral(KV5_REPLAY_RECORDINGS "/%1.jsonl").arg(recording)));
    QStringList lines;
    // Connected before the run, so that a line reported early is collected too.
    connect(rig.replay.get(), &sim::ReplayDock::mismatched, this, [&lines](const QString& line) { lines << line; });
    args << "--dock" << Dock(rig.host.address()) << "--json"
         << "--no-history"
         << "--test-pacing"
         << "0.02"
         << "--command-timeout"
         << "1";
    if (args.first() == QLatin1String("upload"))
        args << "--confirm-timeout"
             << "1";
    const CliRun run = RunCli(args);
    // Only a failure is required; which exit code it is depends on the command and where it was
    // cut off.
    QVERIFY(run.exitCode != 0);
    // One departure must give one line, even though the host may try to go on afterwards.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("event ")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(expected), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(got), qPrintable(lines.first()));
    // The signal, mismatch() and the report must all carry the same line.
    QCOMPARE(rig.replay->mismatch(), lines.first());
    QCOMPARE(rig.replay->report().value(QStringLiteral("mismatch")).toString(), lines.first());
}

void TestSessionReplay::unwritableRecording()
{
    sim::DockHost host(testing::NextLoopbackAddress());
    QVERIFY(host.start());
    // The folder does not exist and opening a file does not create it, so the recording cannot be
    // written.
    const QString path = FDir.filePath(QStringLiteral("no-such-folder/session.jsonl"));
    const CliRun run = Run(Cases()[0], host.address(), {QStringLiteral("--record"), path});
    QCOMPARE(run.exitCode, 0);
    const QStringList warnings = QString::fromUtf8(run.err).split('\n').filter(QStringLiteral("session recording"));
    // One warning for the whole run, although an upload consists of many events that could each
    // have failed to be written.
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains(path));
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestSessionReplay)
#include "test_session_replay.moc"
