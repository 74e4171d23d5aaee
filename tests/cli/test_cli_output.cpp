// What kv5flash prints of texts that docks, USB devices and the network hand
// it (escaped in text output, JSON escapes in --json), and the one closing
// summary every --json run ends with, whichever way it ends.

#include "CliRun.h"

#include "cli/Output.h"
#include "sim/DiscoveryResponder.h"
#include "sim/DockHost.h"
#include "testing/LoopbackAddresses.h"
#include "testing/VirtualUsbBus.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// A dock's answer that clears the screen, goes back to the start of the line
// and writes a line of its own, with a tab, DEL, the C1 "CSI" and a text that
// merely looks like an escape.
const QByteArray HostileText = QByteArrayLiteral("KV5 Dock\x1b[2J\rforged\n127.0.0.9  KV5 Dock\t\x7f\x9b"
                                                 "31m \\x1b");
// The real ESC and the four characters that only look like one both end up as `\x1b` here: a
// backslash isn't escaped, so the printed form can't be turned back into the exact bytes.
const QString HostileEscaped = QStringLiteral(R"(KV5 Dock\x1b[2J\rforged\n127.0.0.9  KV5 Dock\t\x7f\x9b31m \x1b)");

// A USB device path with the same tricks.
const QByteArray HostilePath = QByteArrayLiteral("\\\\?\\usb#vid_f055&pid_4b35#1\x1b[1A\r\n\x9b"
                                                 "2K#{d9a037fa-4214-4a73-8055-cd99edded50d}");
// The path's own backslashes stay single, while ESC, CR, LF and the C1 byte become visible text.
// The hex digits 2K after `\x9b` are plain characters of the path.
const QString HostilePathEscaped =
    QStringLiteral(R"(\\?\usb#vid_f055&pid_4b35#1\x1b[1A\r\n\x9b2K#{d9a037fa-4214-4a73-8055-cd99edded50d})");

// The bytes of printed output that a terminal takes as controls: C0 but the
// line ends, DEL, and C1 as UTF-8 (C2 80..C2 9F).
QByteArray ControlBytes(const QByteArray& printed)
{
    QByteArray found;
    // Bytes are read as unsigned: where char is signed, 0x9b would be negative, pass the `< 0x20`
    // test and be reported as C0.
    for (qsizetype i = 0; i < printed.size(); ++i) {
        const auto byte = static_cast<unsigned char>(printed.at(i));
        const auto next = i + 1 < printed.size() ? static_cast<unsigned char>(printed.at(i + 1)) : 0;
        // C2 9B yields both bytes, and the next turn skips the bare 9B, so nothing is reported
        // twice. C2 A0 (a no-break space) passes, as does a 9B inside a longer character such as
        // E2 80 9B.
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f))
            found += printed.mid(i, byte == 0xc2 ? 2 : 1);
    }
    return found;
}

// Failure messages show the offending bytes as hex, such as "1b 0d", so a failing test doesn't
// send the controls to the terminal it runs in.
QString Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

}  // namespace

// Most tests run the whole program through RunCli and look at its exit code and captured output;
// the escaping, plain/terminal and progress-line tests call the kv5cli functions directly. The USB
// tests depend on the backends that initTestCase registers by name.
class TestCliOutput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls this after every test function and, for the data-driven ones, after every row.
    void cleanup();

    void escapeControls_data();
    void escapeControls();
    void discoveredNamesAreEscaped();
    void listedUsbPathsAreEscaped();
    void dockTextsAreEscapedInInfo();
    void plainAndTerminalEscapeEveryText_data();
    void plainAndTerminalEscapeEveryText();
    void jsonRunEndsWithOneSummary_data();
    void jsonRunEndsWithOneSummary();
    void jsonProgressLineIsQtsJson_data();
    void jsonProgressLineIsQtsJson();

private:
    // Supplies the path of a firmware file that no test here creates, so opening it has to fail.
    QTemporaryDir FDir;
};

void TestCliOutput::initTestCase()
{
    QVERIFY(FDir.isValid());
    // A bus with one dock whose device path carries controls, and a backend that cannot run.
    kv5usb::RegisterUsbBackend(
        QStringLiteral("hostile-bus"),
        [](QString&) -> std::unique_ptr<kv5usb::UsbDriver> {
            // The factory builds a new bus on every call, so a run that picks this backend gets
            // its own bus with exactly one dock.
            auto bus = std::make_unique<kv5usb::VirtualUsbBus>();
            bus->Plug(VeltronaKV5InterfaceGuid, HostilePath);
            return bus;
        },
        false);
    kv5usb::RegisterUsbBackend(
        QStringLiteral("broken"),
        [](QString& why) -> std::unique_ptr<kv5usb::UsbDriver> {
            // A backend that cannot run returns no driver and leaves the reason in `why`. The
            // summary rows below expect exit 1 from `list` with it, and 3 from `info` on a USB
            // dock.
            why = QStringLiteral("no such bus here");
            return nullptr;
        },
        false);
}

void TestCliOutput::cleanup()
{
    kv5usb::UseUsbDriver(nullptr);
}

void TestCliOutput::escapeControls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");

    QTest::newRow("plain text") << "KV5 Dock"
                                << "KV5 Dock";
    // U+00A0 is the first code point after the C1 range, so this row fails if the escaping reaches
    // one too far.
    QTest::newRow("printable beyond ASCII")
        << QStringLiteral("Dock \u00e9\u00a0\u20ac") << QStringLiteral("Dock \u00e9\u00a0\u20ac");
    QTest::newRow("escape sequence") << "\x1b[2J"
                                     << R"(\x1b[2J)";
    QTest::newRow("line breaks and tab") << "a\r\nb\tc"
                                         << R"(a\r\nb\tc)";
    // Only CR, LF and tab are expected in short form. Backspace and form feed come out as `\x08`
    // and `\x0c`, not as C's `\b` and `\f`.
    QTest::newRow("other C0") << QString::fromLatin1("\x01\x07\x08\x0c\x1f") << R"(\x01\x07\x08\x0c\x1f)";
    // Built from a QChar because a C string would end at the NUL and give an empty text.
    QTest::newRow("NUL") << QString(QChar(0)) << R"(\x00)";
    QTest::newRow("DEL") << "\x7f"
                         << R"(\x7f)";
    // Holds both ends of the range, U+0080 and U+009F. Each is printed as its two-digit code, not
    // as its UTF-8 bytes.
    QTest::newRow("C1") << QStringLiteral("\u0080\u0085\u009b\u009f") << R"(\x80\x85\x9b\x9f)";
    // A backslash is no control: a USB path stays as it is, to be pasted into --dock.
    QTest::newRow("backslash") << R"(a\b)"
                               << R"(a\b)";
    QTest::newRow("USB path") << R"(\\?\usb#vid_f055)"
                              << R"(\\?\usb#vid_f055)";
}

void TestCliOutput::escapeControls()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(kv5cli::EscapeControls(text), printed);
}

void TestCliOutput::discoveredNamesAreEscaped()
{
    // Has to stay alive through both runs below, since each sends an enquiry of its own.
    sim::DiscoveryResponder responder;
    responder.setAnswer(HostileText);
    const QHostAddress dock = testing::NextLoopbackAddress();
    QVERIFY(responder.start(dock));
    // The enquiry goes to the responder's own loopback address, so this test needs no broadcast
    // and no private network.
    const QStringList args{"discover",
                           "--timeout",
                           "0.5",
                           "--test-enquiry-address",
                           dock.toString(),
                           "--test-local-address",
                           testing::NextLoopbackAddress().toString()};

    const CliRun text = RunCli(args);
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(ControlBytes(text.out).isEmpty(), qPrintable(Hex(ControlBytes(text.out))));
    // The name holds a line feed followed by text shaped like another dock's line. Were it printed
    // raw, the split would give an extra line and the exact comparison would fail.
    const QStringList lines = QString::fromUtf8(text.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines,
             (QStringList{QStringLiteral("%1  %2  (--dock tcp:%1)").arg(dock.toString(), HostileEscaped),
                          "1 dock(s) answered"}));

    // JSON carries the name as it came, in escapes a terminal does not act on.
    const CliRun json = RunCli(args + QStringList{"--json"});
    QCOMPARE(json.exitCode, 0);
    QVERIFY2(ControlBytes(json.out).isEmpty(), qPrintable(Hex(ControlBytes(json.out))));
    QCOMPARE(json.Events(QStringLiteral("info")).size(), 1);
    // Latin-1 maps each byte to the code point of the same value, so 0x9b is expected as U+009B.
    // Read as UTF-8, that lone byte would be invalid and the name would differ.
    QCOMPARE(json.Events(QStringLiteral("info")).first().value("name").toString(), QString::fromLatin1(HostileText));
}

void TestCliOutput::listedUsbPathsAreEscaped()
{
    const CliRun text = RunCli({"list", "--usb-backend", "hostile-bus"});
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(ControlBytes(text.out).isEmpty(), qPrintable(Hex(ControlBytes(text.out))));
    // Text output lists the bare path; the JSON event below carries it with the "usb:" prefix and
    // unescaped once parsed.
    QCOMPARE(QString::fromUtf8(text.out).split('\n', Qt::SkipEmptyParts),
             (QStringList{HostilePathEscaped, "1 KV5 dock(s) on USB"}));

    const CliRun json = RunCli({"list", "--usb-backend", "hostile-bus", "--json"});
    QCOMPARE(json.exitCode, 0);
    QVERIFY2(ControlBytes(json.out).isEmpty(), qPrintable(Hex(ControlBytes(json.out))));
    QCOMPARE(json.Events(QStringLiteral("info")).first().value("dock").toString(),
             QStringLiteral("usb:") + QString::fromLatin1(HostilePath));
}

void TestCliOutput::dockTextsAreEscapedInInfo()
{
    // The firmware date is the dock's own text and goes into the result line.
    sim::DockFaults faults;
    // The literal is split after `\x9b` because 1 and A are hex digits too and would be read as
    // part of the same escape.
    faults.firmwareDate = QByteArrayLiteral("Mar 14\x1b[2J\x9b"
                                            "1A 2025");
    sim::DockHost host(testing::NextLoopbackAddress(), faults);
    QVERIFY2(host.start(), qPrintable(testing::ListenError(host.address(), host.errorString())));

    const CliRun run = RunCli({"info", "--dock", "tcp:" + host.address().toString()});
    QCOMPARE(run.exitCode, 0);
    // Both streams are joined for the check, so a raw control in a note on standard error fails
    // the test as well.
    QVERIFY2(ControlBytes(run.out + run.err).isEmpty(), qPrintable(Hex(ControlBytes(run.out + run.err))));
    QVERIFY2(run.out.contains(R"(Mar 14\x1b[2J\x9b1A 2025)"), run.out.constData());
}

void TestCliOutput::plainAndTerminalEscapeEveryText_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("plain") << false;
    QTest::newRow("terminal") << true;
}

void TestCliOutput::plainAndTerminalEscapeEveryText()
{
    QFETCH(bool, terminal);
    // The callbacks below hold references to these buffers, so they are declared before `output`
    // and outlive it.
    QByteArray out;
    QByteArray err;
    auto toOut = [&out](const QByteArray& b) { out += b; };
    auto toErr = [&err](const QByteArray& b) { err += b; };
    const QString dock = QStringLiteral("usb:") + QString::fromLatin1(HostilePath);
    const QString other = QStringLiteral("tcp:a");
    auto output =
        terminal ? kv5cli::MakeTerminalOutput(toOut, toErr, {dock, other}, 200) : kv5cli::MakePlainOutput(toOut, toErr);

    using Kind = kv5cli::Event::Kind;
    // Every text field of each event is hostile, so a kind that prints its stage or detail is
    // covered as well as one that prints only its text.
    for (const Kind kind : {Kind::Connected, Kind::Stage, Kind::Progress, Kind::Message, Kind::Info, Kind::Result}) {
        kv5cli::Event e;
        e.kind = kind;
        e.dock = dock;
        e.stage = QString::fromLatin1(HostileText);
        e.text = QString::fromLatin1(HostileText);
        e.detail = QString::fromLatin1(HostileText);
        e.bytes = 10;
        e.total = 10;
        output->Post(e);
    }
    kv5cli::Event dockless;
    dockless.kind = Kind::Message;
    dockless.text = QString::fromLatin1(HostileText);
    output->Post(dockless);
    const kv5cli::JobResult result{
        dock, kv5cli::ExitCode::DockFailed, QString::fromLatin1(HostileText), QString::fromLatin1(HostileText), {}};
    output->Summary({result, kv5cli::JobResult{other, kv5cli::ExitCode::Done, "ok", {}, {}}},
                    kv5cli::ExitCode::DockFailed);

    // The terminal's own controls are the bars' erasing, "\r ESC [ n A ESC [ J".
    QByteArray printed = out + err;
    // Only this exact sequence is removed, with 2 for the two docks given to the terminal output.
    // The path's own ESC [ 1 A doesn't match it, so a leak of that would still be found.
    printed.replace("\r\x1b[2A\x1b[J", "");
    QVERIFY2(ControlBytes(printed).isEmpty(), qPrintable(Hex(ControlBytes(printed))));
    const QByteArray escaped = HostileEscaped.toUtf8();
    QVERIFY(err.contains(HostilePathEscaped.toUtf8() + ": " + escaped + " (" + escaped + ")\n"));     // the message
    // An event without a dock gets no "dock: " prefix, so its text must start a line, either after
    // another line or as the very first output.
    QVERIFY(err.contains("\n" + escaped + "\n") || err.startsWith(escaped + "\n"));                   // dockless
    QVERIFY(out.contains(HostilePathEscaped.toUtf8() + ": " + escaped + "\n"));                       // info
    QVERIFY(out.contains("  usb:" + HostilePathEscaped.toUtf8() + "  dock-failed (1)  " + escaped));  // summary
}

void TestCliOutput::jsonRunEndsWithOneSummary_data()
{
    const QString missing = FDir.filePath(QStringLiteral("missing.bin"));
    // No host is started on this address or on the two after it, so connections and enquiries to
    // them find nobody.
    const QString dock = QStringLiteral("tcp:") + testing::NextLoopbackAddress().toString();
    const QString quiet = testing::NextLoopbackAddress().toString();
    const QString local = testing::NextLoopbackAddress().toString();

    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exit");
    QTest::addColumn<int>("docks");  // entries of the summary's "docks"

    QTest::newRow("list") << QStringList{"list", "--usb-backend", "none"} << 0 << 0;
    QTest::newRow("list, a backend that cannot run") << QStringList{"list", "--usb-backend", "broken"} << 1 << 0;
    // One dock fails for want of a backend and the other because nothing listens there. The
    // summary still has an entry for both, and the run's exit code is 3.
    QTest::newRow("USB dock, a backend that cannot run")
        << QStringList{"info", "--dock", "usb", "--dock", dock, "--usb-backend", "broken"} << 3 << 2;
    // Getting no answer is not a failure: exit 0 with an empty dock list.
    QTest::newRow("discover, nobody answers")
        << QStringList{"discover", "--timeout", "0.2", "--test-enquiry-address", quiet, "--test-local-address", local}
        << 0 << 0;
    // The file is missing before any dock is tried, yet the dock named on the command line still
    // appears in the summary.
    QTest::newRow("upload, file missing") << QStringList{"upload", missing, "--dock", dock} << 4 << 1;
    // From here on the command line itself is refused with exit 2, and the summary lists no docks
    // even where --dock was given.
    QTest::newRow("unknown USB backend") << QStringList{"list", "--usb-backend", "bogus"} << 2 << 0;
    QTest::newRow("unknown option") << QStringList{"info", "--dock", dock, "--fast"} << 2 << 0;
    QTest::newRow("no command") << QStringList{} << 2 << 0;
    QTest::newRow("same dock twice") << QStringList{"info", "--dock", dock, "--dock", dock} << 2 << 0;
}

void TestCliOutput::jsonRunEndsWithOneSummary()
{
    QFETCH(QStringList, args);
    QFETCH(int, exit);
    QFETCH(int, docks);

    const CliRun run = RunCli(args + QStringList{"--json"});

    QCOMPARE(run.exitCode, exit);
    // Trimming drops the final line end, so the last piece is the last event and not an empty
    // string. A run that printed nothing leaves one empty piece, which fails the object check.
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    for (const QByteArray& line : lines)
        QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
    QCOMPARE(run.Events(QStringLiteral("summary")).size(), 1);
    // The count above proves there is one summary; taking it from the last line proves that
    // nothing follows it.
    const QJsonObject summary = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(summary.value("event").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("exit").toInt(), exit);
    QCOMPARE(summary.value("docks").toArray().size(), docks);
    // Before it, the result that says why.
    QVERIFY(!run.Events(QStringLiteral("result")).isEmpty());
    QCOMPARE(run.Events(QStringLiteral("result")).last().value("exit").toInt(), exit);
    // The usage hint goes to standard error, which keeps standard output pure JSON lines.
    if (exit == 2)
        QVERIFY(run.err.contains("kv5flash --help"));
}

void TestCliOutput::jsonProgressLineIsQtsJson_data()
{
    QTest::addColumn<QString>("dock");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("remaining");

    // Expected as rate 20480 (rounded to a whole number) and remaining 3.5 (rounded to a tenth).
    QTest::newRow("TCP dock, under way") << "tcp:127.77.0.1"
                                         << "write" << qint64(56320) << 20479.6 << 3.549;
    QTest::newRow("rate and time left whole") << "tcp:127.77.0.1"
                                              << "write" << qint64(1024) << 1e6 << 100000.0;
    // A negative remaining time means unknown and must become null, whereas the 0.0 of the next
    // row is a real value and stays 0.
    QTest::newRow("no time left known") << "tcp:10.0.0.2"
                                        << "kernel" << qint64(0) << 0.0 << -1.0;
    QTest::newRow("the end") << "tcp:10.0.0.2"
                             << "write" << qint64(131072) << 19922.0 << 0.0;
    // Besides the quoting, both numbers round down to 0 here: 0.25 to a whole number and 2.5e-5 to
    // a tenth.
    QTest::newRow("USB path with backslashes and quotes") << R"(usb:\\?\kv5sim#dock"1"#{6f1e})"
                                                          << "write" << qint64(64) << 0.25 << 2.5e-5;
    QTest::newRow("controls, DEL, C1 and other letters")
        << QString::fromUtf8("tcp:KV5 Dock\x1b[2J\rforged\n\t\x7f\xc2\x9b"
                             "31m \xc3\xa9\xe2\x82\xac")
        << "write" << qint64(7) << 3.0 << 1.0;
    // An empty dock leaves the "dock" key out altogether. The rate sits on a half, and std::round
    // takes 1.5 away from zero to 2.
    QTest::newRow("no dock") << ""
                             << "erase" << qint64(5) << 1.5 << 0.1;
}

// A progress line is written by hand (a thousand docks tell thousands a
// second); it must be the line Qt's own JSON writer makes of the same event,
// with DEL and the C1 controls escaped as in every other line.
void TestCliOutput::jsonProgressLineIsQtsJson()
{
    QFETCH(QString, dock);
    QFETCH(QString, stage);
    QFETCH(qint64, bytes);
    QFETCH(double, rate);
    QFETCH(double, remaining);

    kv5cli::Event e;
    e.kind = kv5cli::Event::Kind::Progress;
    e.dock = dock;
    e.stage = stage;
    // Set on the event but absent from the expected object: a progress line carries the stage, not
    // the text.
    e.text = QStringLiteral("Writing Flash");
    e.bytes = bytes;
    e.total = 131072;
    e.rate = rate;
    e.remaining = remaining;
    QByteArray written;
    const std::unique_ptr<kv5cli::Output> output =
        kv5cli::MakeJsonOutput([&written](const QByteArray& line) { written += line; });
    output->Post(e);

    // QJsonObject keeps its keys sorted, so the order of these inserts doesn't matter, but the
    // handwritten line must have its keys in that order: bytes, dock, event, rate, remaining,
    // stage, total.
    QJsonObject o;
    if (!dock.isEmpty())
        o.insert(QStringLiteral("dock"), dock);
    o.insert(QStringLiteral("event"), QStringLiteral("progress"));
    o.insert(QStringLiteral("stage"), stage);
    o.insert(QStringLiteral("bytes"), double(bytes));
    o.insert(QStringLiteral("total"), double(e.total));
    o.insert(QStringLiteral("rate"), std::round(rate));
    o.insert(QStringLiteral("remaining"), remaining < 0 ? QJsonValue() : QJsonValue(std::round(remaining * 10) / 10));
    QByteArray expected = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    // Qt's writer escapes the controls below 0x20 but leaves DEL and C1 as they are, so these are
    // replaced in its finished line.
    expected.replace("\x7f", "\\u007f");
    for (int c = 0x80; c <= 0x9f; ++c)
        expected.replace(QByteArray("\xc2") + char(c), "\\u00" + QByteArray::number(c, 16));
    // Compared while `output` still exists, so `written` holds just what the one Post produced,
    // line end included.
    QCOMPARE(written, expected);
    QVERIFY(QJsonDocument::fromJson(written).isObject());
}

QTEST_GUILESS_MAIN(TestCliOutput)
#include "test_cli_output.moc"
