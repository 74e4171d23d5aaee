// The pieces of a fleet run that need no dock: how many docks the open-file
// limit holds at once, the named docks merged with the found ones, the run's
// report (JSON and CSV) and the live table a terminal shows for many docks.

#include "cli/CliTypes.h"
#include "cli/DescriptorBudget.h"
#include "cli/DockNames.h"
#include "cli/Output.h"
#include "cli/RunReport.h"
#include "tools/FirmwareImage.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

using kv5cli::DescriptorBudget;
using kv5cli::DockTarget;
using kv5cli::ExitCode;
using kv5cli::JobResult;

namespace {

// Raw strings keep the backslashes as they are. The two paths differ only in bench-a and bench-b,
// so a comparison that ignored that part would merge them.
const QString UsbA = QStringLiteral(R"(\\?\kv5sim#bench-a#{d9a037fa-4214-4a73-8055-cd99edded50d})");
const QString UsbB = QStringLiteral(R"(\\?\kv5sim#bench-b#{d9a037fa-4214-4a73-8055-cd99edded50d})");

// "tcp:ADDRESS" or "usb:PATH", with "|NAME" for a found dock's discovery name.
DockTarget Target(const QString& text)
{
    // Only the part before the "|" goes to the parser, so neither an address nor a path in these
    // tables may contain that character.
    const QStringList parts = text.split(QLatin1Char('|'));
    QString error;
    std::optional<DockTarget> target = DockTarget::Parse(parts.first(), &error);
    // A dock that does not parse is a mistake in the table itself, so the whole program stops
    // instead of failing one row.
    if (!target)
        qFatal("bad dock in the table: %s", qPrintable(error));
    // value(1) gives an empty string when the text has no "|", which leaves a dock without a
    // discovery name.
    target->name = parts.value(1);
    return *target;
}

QStringList Texts(const QList<DockTarget>& targets)
{
    // Turns docks back into the notation Target() reads, leaving out the "|" when there is no
    // name. Lists can then be compared as plain strings, and a mismatch prints readable docks.
    QStringList texts;
    for (const DockTarget& t : targets)
        texts << (t.name.isEmpty() ? t.Text() : t.Text() + QLatin1Char('|') + t.name);
    return texts;
}

// Names the table's docks go by, without asking the system.
std::optional<QHostAddress> FakeResolve(const QString& host)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("dock-north.lab"), QStringLiteral("127.0.0.5")},
        {QStringLiteral("dock-south.lab"), QStringLiteral("127.0.0.6")},
    };
    QHostAddress address;
    if (address.setAddress(host))
        return address;
    if (names.contains(host))
        return QHostAddress(names.value(host));
    return std::nullopt;
}

QDateTime At(int minute, int second)
{
    // The times are fixed in UTC so that the expected report texts do not depend on the machine's
    // time zone: At(1, 10) is written as 2026-03-01T09:01:10.000Z.
    return QDateTime(QDate(2026, 3, 1), QTime(9, minute, second), QTimeZone::utc());
}

ops::DockFirmware Firmware(int version, const QByteArray& date)
{
    // The version is a whole number whose last two digits are the part after the point: 261
    // appears in the reports as 2.61 and 312 as 3.12.
    ops::DockFirmware f;
    f.Known = true;
    f.Version = version;
    f.Date = date;
    return f;
}

JobResult Result(const QString& dock, ExitCode code, const QString& text, const QString& detail = {})
{
    // Fills in only the dock, the code and the texts. The target, the firmware, the flags and the
    // attempts keep their defaults, so a result meant for a report needs them set afterwards.
    JobResult r;
    r.dock = dock;
    r.code = code;
    r.text = text;
    r.detail = detail;
    return r;
}

kv5cli::AttemptResult Attempt(int n, ExitCode code, const QString& text, const QStringList& stages, int fromMinute,
                              int fromSecond, int toMinute, int toSecond)
{
    // The braces fill the members by position, so this line depends on their order in
    // AttemptResult. The member after the text is left empty.
    return kv5cli::AttemptResult{n, code, text, {}, stages, At(fromMinute, fromSecond), At(toMinute, toSecond)};
}

// Four docks as a run of "upload --skip-current --retries 1" may end when it
// is interrupted: one current, one updated on its second attempt, one that
// refused the erase, one whose turn never came.
QList<JobResult> FleetResults()
{
    QList<JobResult> results;

    JobResult current = Result("tcp:127.0.0.5", ExitCode::Done, "Already current",
                               "the dock runs firmware 2.61 dated Dec 14 2026 04:25:10, the file's; nothing was sent");
    current.target = Target(QStringLiteral("tcp:127.0.0.5|KV5 Dock North"));
    // The exit code is Done here and for the updated dock alike. This flag is what makes the
    // report call the outcome "current" and count the dock under "current".
    current.current = true;
    current.started = true;
    // The dock's date text comes with the zero byte that ends it.
    current.before = Firmware(261, QByteArray("Dec 14 2026 04:25:10\0", 21));
    current.attempts << Attempt(1, ExitCode::Done, current.text, {"connect", "read"}, 0, 0, 0, 1);
    results << current;

    JobResult updated = Result("tcp:127.0.0.6", ExitCode::Done, "Flash Upload Completed");
    updated.target = Target(QStringLiteral("tcp:127.0.0.6"));
    updated.started = true;
    updated.before = Firmware(312, "Mar 14 2025 10:21:07");
    updated.after = Firmware(261, "Dec 14 2026 04:25:10");
    updated.confirmed = true;
    // The first attempt runs from 09:00:00 to 09:00:05 and the second from 09:00:15 to 09:01:10.
    // The ten seconds between them matter: the dock's time is 70 seconds from first start to last
    // end, not the 60 seconds spent inside the attempts.
    updated.attempts << Attempt(1, ExitCode::Unreachable, "Connection with dock failed!", {"connect"}, 0, 0, 0, 5)
                     << Attempt(2, ExitCode::Done, updated.text,
                                {"connect", "read", "kernel", "erase", "write", "reset", "confirm"}, 0, 15, 1, 10);
    results << updated;

    // Texts with a comma, quotes and a line end, as a dock or a device may hand them over.
    JobResult refused = Result("usb:" + UsbA, ExitCode::DockFailed, "Flash Upload Failed!",
                               "the dock needs a new upload, before it is used");
    // The name carries double quotes and a line end on purpose. JSON has to hand it back
    // unchanged, while CSV has to keep it within one row.
    refused.target = Target(QStringLiteral("usb:") + UsbA + QStringLiteral("|KV5 \"bench\"\r\nforged"));
    refused.started = true;
    refused.before = Firmware(312, "Mar 14 2025 10:21:07");
    refused.attempts << Attempt(1, ExitCode::DockFailed, refused.text, {"connect", "read", "kernel", "erase"}, 0, 0, 0,
                                3);
    results << refused;

    // Neither started, nor firmware, nor an attempt is set, so this result shows how the reports
    // write a dock that was not reached: null firmware, empty times and zero seconds.
    JobResult waiting = Result("tcp:127.0.0.8", ExitCode::Interrupted, "Interrupted",
                               "the run was interrupted before this dock's turn; nothing was sent");
    waiting.target = Target(QStringLiteral("tcp:127.0.0.8"));
    results << waiting;
    return results;
}

// The last table the output drew before its summary.
QStringList LastTable(const QByteArray& out)
{
    // The captured output holds each redraw one after the other. Cutting at "Summary:" first makes
    // the last erase sequence found below the one that starts the final table.
    QByteArray text = out.left(out.lastIndexOf("Summary:"));
    // ESC [ J is the terminal sequence that erases from the cursor to the end of the screen. It is
    // three bytes long, hence the 3 below. Without one, the table was drawn only once and all the
    // text before the summary belongs to it.
    const qsizetype erased = text.lastIndexOf("\x1b[J");
    if (erased >= 0)
        text = text.mid(erased + 3);
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    // Splitting after a final line end leaves an empty last entry. Dropping it makes last() the
    // last visible line, which the caller compares with "... and N more".
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

}  // namespace

// Qt Test runs initTestCase first and then the other test slots, once per row where a matching
// _data slot exists. The tests share only the temporary folder and the loaded image, so they do
// not depend on each other's order.
class TestFleetUnits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void descriptorBudget_data();
    void descriptorBudget();
    void withFoundDocks_data();
    void withFoundDocks();
    void reportJson();
    void reportJsonOfOtherCommands();
    void reportCsv();
    void reportFileCheckedAndWritten();
    void liveTable_data();
    void liveTable();
    void tableOnlyForManyDocks_data();
    void tableOnlyForManyDocks();

private:
    QTemporaryDir FDir;
    // Optional because a report takes its image that way: the upload reports pass this one, and
    // the report of a command without a file passes nullopt.
    std::optional<FlashImage> FImage;
};

void TestFleetUnits::initTestCase()
{
    QVERIFY(FDir.isValid());
    FirmwareImage image;
    // Version and date match the firmware that FleetResults() gives the current dock and the
    // updated dock after its upload, so the run and the file tell the same story.
    image.Version = 261;
    image.DateText = "Dec 14 2026 04:25:10";
    const QByteArray bytes = image.Build();
    QFile file(FDir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    // Closing writes out the buffered bytes. Load opens the file by name, so it could otherwise
    // see a short file.
    file.close();
    FImage = FlashImage::Load(file.fileName());
    // If this fails, Qt Test skips the remaining tests, which is why they can dereference FImage
    // without checking it.
    QVERIFY(FImage.has_value());
}

void TestFleetUnits::descriptorBudget_data()
{
    QTest::addColumn<int>("tcp");
    QTest::addColumn<int>("usb");
    QTest::addColumn<int>("maxParallel");
    QTest::addColumn<long>("openNow");
    QTest::addColumn<long>("limit");
    QTest::addColumn<int>("parallel");
    QTest::addColumn<bool>("waves");
    QTest::addColumn<bool>("tooFew");
    QTest::addColumn<QString>("note");  // a piece of it; empty: no note

    // 10 open and the reserve kept kept; each running dock takes its share of the rest.
    const long open = 10;
    // The limits below are built from the class's own constants, so most rows keep their meaning
    // when a cost or the reserve changes.
    const long kept = open + DescriptorBudget::Reserve;
    const long tcp = DescriptorBudget::PerTcpDock;
    const long usb = DescriptorBudget::PerUsbDock;
    auto n = [](long value) { return QString::number(value); };

    QTest::newRow("all fit") << 10 << 0 << 1024 << open << 1024L << 10 << false << false << "";
    QTest::newRow("exactly fit") << 10 << 0 << 1024 << open << kept + 10 * tcp << 10 << false << false << "";
    // One descriptor less than ten docks need: (10 * tcp - 1) / tcp is 9 in whole numbers, so the
    // tenth dock has to wait for a later wave.
    QTest::newRow("one short: waves") << 10 << 0 << 1024 << open << kept + 10 * tcp - 1 << 9 << true << false
                                      << "holds 9 docks at once: the 10 docks run in waves of 9";
    // (4 * tcp - 1) / tcp is 3, so three docks run at once. The note must name both the present
    // limit and the one that would hold all ten, which is kept + 10 * tcp.
    QTest::newRow("waves of 3") << 10 << 0 << 1024 << open << kept + 4 * tcp - 1 << 3 << true << false
                                << "the open-file limit (" + n(kept + 4 * tcp - 1)
            + " descriptors) holds 3 docks at once: the 10 docks run in waves of 3; to run them all at once raise "
              "the hard limit (ulimit -Hn, limits.conf) to "
            + n(kept + 10 * tcp);
    // Room for two USB docks and for every TCP dock: with a USB dock among them, every dock counts as one.
    QTest::newRow("a USB dock costs more for every dock")
        << 2 << 2 << 1024 << open << kept + 3 * usb - 1 << 2 << true << false << "the 4 docks run in waves of 2";
    // Three docks would fit, but only two were asked for. The descriptor limit is not what holds
    // the run back, so there are neither waves nor a note.
    QTest::newRow("asked for fewer than fit")
        << 10 << 0 << 2 << open << kept + 4 * tcp - 1 << 2 << false << false << "";
    // Five were asked for and three fit, so the limit does hold the run back. The advice is worked
    // out for the five docks wanted at once, not for all ten.
    QTest::newRow("asked for more than fit")
        << 10 << 0 << 5 << open << kept + 4 * tcp - 1 << 3 << true << false
        << "raise the hard limit (ulimit -Hn, limits.conf) to " + n(kept + 5 * tcp);
    // This row and the next both end with one dock in parallel. Here one dock really fits, which
    // means waves; in the next the room is one descriptor short of a single dock, which means
    // tooFew and no waves.
    QTest::newRow("waves of one") << 3 << 0 << 1024 << open << kept + 2 * tcp - 1 << 1 << true << false
                                  << "holds 1 docks at once: the 3 docks run in waves of 1";
    QTest::newRow("not even one") << 3 << 0 << 1024 << open << kept + tcp - 1 << 1 << false << true
                                  << "the open-file limit (" + n(kept + tcp - 1)
            + " descriptors) is too low to run a dock: raise it (ulimit -n " + n(kept + tcp) + ") and start again";
    QTest::newRow("not even one USB dock")
        << 0 << 1 << 1024 << open << kept + usb - 1 << 1 << false << true << "(ulimit -n " + n(kept + usb) + ")";
    // A limit of -1 stands for no limit, so only the number of docks and the maximum asked for
    // count: the smaller of 500 + 20 and 1024 is 520.
    QTest::newRow("no limit") << 500 << 20 << 1024 << open << -1L << 520 << false << false << "";
    QTest::newRow("no limit, fewer asked for") << 500 << 0 << 16 << open << -1L << 16 << false << false << "";
    // Counted as none open.
    QTest::newRow("open descriptors not known")
        << 4 << 0 << 1024 << -1L << DescriptorBudget::Reserve + 4 * tcp << 4 << false << false << "";
    // The result stays at one even with no docks at all, and in the next row with a maximum of 0,
    // so a caller gets at least 1 in both cases.
    QTest::newRow("no docks") << 0 << 0 << 1024 << open << 20L << 1 << false << false << "";
    QTest::newRow("max parallel 0 is one") << 4 << 0 << 0 << open << 1024L << 1 << false << false << "";
}

void TestFleetUnits::descriptorBudget()
{
    QFETCH(int, tcp);
    QFETCH(int, usb);
    QFETCH(int, maxParallel);
    QFETCH(long, openNow);
    QFETCH(long, limit);
    QFETCH(int, parallel);
    QFETCH(bool, waves);
    QFETCH(bool, tooFew);
    QFETCH(QString, note);

    // The open descriptors and the limit are passed in as plain numbers, so the outcome does not
    // depend on what this test process has open or on the limits it runs under.
    const DescriptorBudget budget = DescriptorBudget::Fit(tcp, usb, maxParallel, openNow, limit);
    QCOMPARE(budget.parallel, parallel);
    QCOMPARE(budget.waves, waves);
    QCOMPARE(budget.tooFew, tooFew);
    QCOMPARE(budget.limit, limit);
    // Every string contains the empty string, so a row that expects no note needs a check of its
    // own; contains() would pass with any note.
    if (note.isEmpty())
        QVERIFY2(budget.note.isEmpty(), qPrintable(budget.note));
    else
        QVERIFY2(budget.note.contains(note), qPrintable(budget.note));
}

void TestFleetUnits::withFoundDocks_data()
{
    QTest::addColumn<QStringList>("named");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing named") << QStringList{}
                                   << QStringList{"tcp:127.0.0.5|KV5 Dock North", "tcp:127.0.0.6|KV5 Dock South"}
                                   << QStringList{"tcp:127.0.0.5|KV5 Dock North", "tcp:127.0.0.6|KV5 Dock South"};
    QTest::newRow("nothing found") << QStringList{"tcp:127.0.0.5", "usb:" + UsbA} << QStringList{}
                                   << QStringList{"tcp:127.0.0.5", "usb:" + UsbA};
    QTest::newRow("named and found: once, with its name, in the named place")
        << QStringList{"tcp:127.0.0.9", "tcp:127.0.0.5"}
        << QStringList{"tcp:127.0.0.6|KV5 Dock South", "tcp:127.0.0.5|KV5 Dock North"}
        << QStringList{"tcp:127.0.0.9", "tcp:127.0.0.5|KV5 Dock North", "tcp:127.0.0.6|KV5 Dock South"};
    QTest::newRow("named as a mapped IPv6 address")
        << QStringList{"tcp:::ffff:127.0.0.5"} << QStringList{"tcp:127.0.0.5|KV5 Dock North"}
        << QStringList{"tcp:::ffff:127.0.0.5|KV5 Dock North"};
    QTest::newRow("named by host name") << QStringList{"tcp:dock-south.lab"}
                                        << QStringList{"tcp:127.0.0.6|KV5 Dock South", "tcp:127.0.0.5|KV5 Dock North"}
                                        << QStringList{"tcp:dock-south.lab|KV5 Dock South",
                                                       "tcp:127.0.0.5|KV5 Dock North"};
    QTest::newRow("found twice: the first answer")
        << QStringList{} << QStringList{"tcp:127.0.0.5|KV5 Dock North", "tcp:127.0.0.5|KV5 Dock Again"}
        << QStringList{"tcp:127.0.0.5|KV5 Dock North"};
    // FakeResolve has no address for this name, so nothing can show that it is the found dock.
    // Both stay in the list and the named one is not dropped.
    QTest::newRow("a name that does not resolve stays a dock of its own")
        << QStringList{"tcp:no-such-dock.invalid"} << QStringList{"tcp:127.0.0.5|KV5 Dock North"}
        << QStringList{"tcp:no-such-dock.invalid", "tcp:127.0.0.5|KV5 Dock North"};
    QTest::newRow("USB path named and listed")
        << QStringList{"usb:" + UsbA} << QStringList{"usb:" + UsbA, "usb:" + UsbB}
        << QStringList{"usb:" + UsbA, "usb:" + UsbB};
    // Only the path is put in upper case, not the "usb:" before it, so both texts still parse. The
    // two paths differ in case alone and must count as two docks.
    QTest::newRow("USB paths compare exactly") << QStringList{"usb:" + UsbA.toUpper()} << QStringList{"usb:" + UsbA}
                                               << QStringList{"usb:" + UsbA.toUpper(), "usb:" + UsbA};
    QTest::newRow("USB listed twice") << QStringList{} << QStringList{"usb:" + UsbB, "usb:" + UsbB}
                                      << QStringList{"usb:" + UsbB};
    // Both kinds of match in one run: the USB path by its exact text, the TCP dock by its resolved
    // address. Only UsbA was not named, so it is the one dock added.
    QTest::newRow("TCP and USB together")
        << QStringList{"usb:" + UsbB, "tcp:dock-north.lab"}
        << QStringList{"tcp:127.0.0.5|KV5 Dock North", "usb:" + UsbA, "usb:" + UsbB}
        << QStringList{"usb:" + UsbB, "tcp:dock-north.lab|KV5 Dock North", "usb:" + UsbA};
}

void TestFleetUnits::withFoundDocks()
{
    QFETCH(QStringList, named);
    QFETCH(QStringList, found);
    QFETCH(QStringList, expected);
    QList<DockTarget> namedDocks;
    for (const QString& text : named)
        namedDocks << Target(text);
    QList<DockTarget> foundDocks;
    for (const QString& text : found)
        foundDocks << Target(text);

    // FakeResolve replaces the system's name lookup, so the result needs no network. Comparing
    // whole lists checks order, spelling and names at once.
    QCOMPARE(Texts(kv5cli::WithFoundDocks(namedDocks, foundDocks, FakeResolve)), expected);
}

void TestFleetUnits::reportJson()
{
    const kv5cli::RunReport report(FDir.filePath("report.json"), "upload", FImage);
    QVERIFY(!report.IsCsv());
    // The end time is passed in, so its text can be compared exactly. The start time is not passed
    // by this test, which is why it is checked only for being a valid date.
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    const QByteArray bytes = report.Json(FleetResults(), ExitCode::Interrupted, false, ended);
    QJsonParseError error{};
    const QJsonObject json = QJsonDocument::fromJson(bytes, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));

    QCOMPARE(json.value("format").toString(), QStringLiteral("kv5flash-report"));
    QCOMPARE(json.value("version").toInt(), 1);
    QCOMPARE(json.value("program").toString(), QStringLiteral("kv5flash"));
    QCOMPARE(json.value("command").toString(), QStringLiteral("upload"));
    // The default is the opposite of the expected value, so a missing "complete" fails the check
    // instead of passing as false. The check at the end of this test does the same the other way
    // round.
    QCOMPARE(json.value("complete").toBool(true), false);
    QCOMPARE(json.value("result").toString(), QStringLiteral("interrupted"));
    QCOMPARE(json.value("exit").toInt(), 130);
    QCOMPARE(json.value("ended").toString(), ended.toString(Qt::ISODateWithMs));
    QVERIFY(QDateTime::fromString(json.value("started").toString(), Qt::ISODateWithMs).isValid());
    // "done" includes the dock that was already current, so the counts overlap: 2 done, of which 1
    // current, and 2 not done make the 4 docks.
    QCOMPARE(json.value("counts").toObject(), (QJsonObject{{"docks", 4}, {"done", 2}, {"current", 1}, {"notDone", 2}}));

    const QJsonObject file = json.value("file").toObject();
    QCOMPARE(file.value("path").toString(), FDir.filePath("fw.bin"));
    QCOMPARE(file.value("version").toInt(), 261);
    QCOMPARE(file.value("versionText").toString(), QStringLiteral("2.61"));
    QCOMPARE(file.value("date").toString(), QStringLiteral("Dec 14 2026 04:25:10"));
    QCOMPARE(file.value("sha256").toString(), FImage->Sha256Hex());
    QCOMPARE(file.value("bytes").toInt(), 131072);

    const QJsonArray docks = json.value("docks").toArray();
    QCOMPARE(docks.size(), 4);
    // One row for each dock of FleetResults(), in the same order. The dock member is only a
    // prefix, so the long USB path need not be repeated; its full text is checked further down.
    struct Expected {
        const char* dock;
        const char* link;
        const char* outcome;
        const char* result;
        int exit;
        bool confirmed;
        int attempts;
        double seconds;
    };
    // "outcome" is finer than "result": two docks have the result "done", but one was left as it
    // was and the other updated. For the docks that did not end well, both words are the same.
    const Expected expected[] = {
        {"tcp:127.0.0.5", "tcp", "current", "done", 0, false, 1, 1},
        {"tcp:127.0.0.6", "tcp", "updated", "done", 0, true, 2, 70},
        {"usb:", "usb", "dock-failed", "dock-failed", 1, false, 1, 3},
        {"tcp:127.0.0.8", "tcp", "interrupted", "interrupted", 130, false, 0, 0},
    };
    for (int i = 0; i < 4; ++i) {
        const QJsonObject dock = docks.at(i).toObject();
        const Expected& e = expected[i];
        QVERIFY(dock.value("dock").toString().startsWith(QLatin1String(e.dock)));
        QCOMPARE(dock.value("link").toString(), QLatin1String(e.link));
        QCOMPARE(dock.value("outcome").toString(), QLatin1String(e.outcome));
        QCOMPARE(dock.value("result").toString(), QLatin1String(e.result));
        QCOMPARE(dock.value("exit").toInt(), e.exit);
        QCOMPARE(dock.value("confirmed").toBool(), e.confirmed);
        QCOMPARE(dock.value("attempts").toArray().size(), e.attempts);
        QCOMPARE(dock.value("seconds").toDouble(), e.seconds);
        // FleetResults() builds the same fixed values on each call, so a fresh list can stand for
        // the one the report was made from.
        QCOMPARE(dock.value("text").toString(), FleetResults().at(i).text);
    }

    // The current dock: its name from discovery, the firmware it runs, nothing after.
    const QJsonObject current = docks.at(0).toObject();
    QCOMPARE(current.value("address").toString(), QStringLiteral("127.0.0.5"));
    QCOMPARE(current.value("name").toString(), QStringLiteral("KV5 Dock North"));
    // The date was stored with 21 bytes, 20 of text and the ending zero. The report must hold only
    // the text, or this comparison fails.
    QCOMPARE(current.value("before").toObject(),
             (QJsonObject{{"version", 261}, {"versionText", "2.61"}, {"date", "Dec 14 2026 04:25:10"}}));
    // value() gives "undefined" for a missing key, and isNull() is false for that. The key
    // therefore has to be present with a null, which tells readers that nothing was read
    // afterwards.
    QVERIFY(current.value("after").isNull());

    // The updated dock: both attempts with their stages and times.
    const QJsonObject updated = docks.at(1).toObject();
    QCOMPARE(updated.value("before").toObject().value("versionText").toString(), QStringLiteral("3.12"));
    QCOMPARE(updated.value("after").toObject().value("versionText").toString(), QStringLiteral("2.61"));
    // The dock's own times span its attempts: the start of the first one and the end of the last.
    QCOMPARE(updated.value("started").toString(), QStringLiteral("2026-03-01T09:00:00.000Z"));
    QCOMPARE(updated.value("ended").toString(), QStringLiteral("2026-03-01T09:01:10.000Z"));
    const QJsonArray attempts = updated.value("attempts").toArray();
    const QJsonObject first = attempts.at(0).toObject();
    QCOMPARE(first.value("attempt").toInt(), 1);
    QCOMPARE(first.value("result").toString(), QStringLiteral("unreachable"));
    QCOMPARE(first.value("exit").toInt(), 3);
    QCOMPARE(first.value("text").toString(), QStringLiteral("Connection with dock failed!"));
    QCOMPARE(first.value("stages").toArray(), QJsonArray{"connect"});
    QCOMPARE(first.value("seconds").toDouble(), 5.0);
    const QJsonObject second = attempts.at(1).toObject();
    QCOMPARE(second.value("attempt").toInt(), 2);
    QCOMPARE(second.value("result").toString(), QStringLiteral("done"));
    QCOMPARE(second.value("stages").toArray().last().toString(), QStringLiteral("confirm"));
    QCOMPARE(second.value("started").toString(), QStringLiteral("2026-03-01T09:00:15.000Z"));
    // From 09:00:15 to 09:01:10. An attempt's seconds cover only that attempt, while the dock's 70
    // also include the first attempt and the pause.
    QCOMPARE(second.value("seconds").toDouble(), 55.0);

    // The USB dock: its path as it is, its name as the device gave it.
    const QJsonObject usb = docks.at(2).toObject();
    QCOMPARE(usb.value("address").toString(), UsbA);
    // JSON escapes the quotes and the line end when writing, and reading restores them, so the
    // name comes back exactly as the device gave it.
    QCOMPARE(usb.value("name").toString(), QStringLiteral("KV5 \"bench\"\r\nforged"));
    QCOMPARE(usb.value("detail").toString(), QStringLiteral("the dock needs a new upload, before it is used"));

    // The dock whose turn never came: no attempt, no times.
    const QJsonObject waiting = docks.at(3).toObject();
    QCOMPARE(waiting.value("started").toString(), QString());
    QVERIFY(waiting.value("before").isNull() && waiting.value("after").isNull());
    QVERIFY(waiting.value("detail").toString().contains("nothing was sent"));

    // The same run, complete, says so.
    const QJsonObject complete =
        QJsonDocument::fromJson(report.Json(FleetResults(), ExitCode::Interrupted, true, ended)).object();
    // The exit code passed in is still Interrupted, so "complete" follows its own argument and is
    // not worked out from the result.
    QCOMPARE(complete.value("complete").toBool(false), true);
}

void TestFleetUnits::reportJsonOfOtherCommands()
{
    // Without a file there is no "file"; a dock that ended well is "done".
    const kv5cli::RunReport report(FDir.filePath("info.json"), "info", std::nullopt);
    // This is the result that the upload report calls "updated", with its new firmware and
    // confirmed flag still set. In the report of an "info" run its outcome must be plain "done".
    QList<JobResult> results{FleetResults().at(1)};
    results.first().text = QStringLiteral("Current dock flash version is 2.61 , Dec 14 2026 04:25:10");
    const QJsonObject json =
        QJsonDocument::fromJson(report.Json(results, ExitCode::Done, true, QDateTime::currentDateTimeUtc())).object();
    QCOMPARE(json.value("command").toString(), QStringLiteral("info"));
    QVERIFY(!json.contains("file"));
    QCOMPARE(json.value("result").toString(), QStringLiteral("done"));
    QCOMPARE(json.value("docks").toArray().first().toObject().value("outcome").toString(), QStringLiteral("done"));
    QCOMPARE(json.value("counts").toObject().value("current").toInt(), 0);
}

void TestFleetUnits::reportCsv()
{
    const kv5cli::RunReport report(FDir.filePath("report.CSV"), "upload", FImage);
    // The format follows from the file name's ending, whatever its case: .CSV gives CSV here,
    // while report.json did not.
    QVERIFY(report.IsCsv());
    const QByteArray csv = report.Csv(FleetResults());
    // Splitting at line ends gives whole rows only because the report writes a line end inside a
    // field as escaped text. The third dock's name would otherwise break its row in two.
    const QList<QByteArray> lines = csv.split('\n');
    QCOMPARE(lines.size(), 6);  // a header, four rows and the end of the last line
    QVERIFY(lines.last().isEmpty());
    QCOMPARE(lines.at(0),
             QByteArray("dock,link,address,name,outcome,result,exit,before_version,before_date,"
                        "after_version,after_date,confirmed,attempts,started,ended,seconds,message,"
                        "detail"));
    // The detail contains a comma, so that field alone is quoted. The two empty fields before
    // "false" are the firmware after the run, which this dock does not have, and the seconds are
    // written with three decimals.
    QCOMPARE(lines.at(1),
             QByteArray("tcp:127.0.0.5,tcp,127.0.0.5,KV5 Dock North,current,done,0,2.61,Dec 14 2026 "
                        "04:25:10,,,false,1,2026-03-01T09:00:00.000Z,2026-03-01T09:00:01.000Z,1.000,"
                        "Already current,\"the dock runs firmware 2.61 dated Dec 14 2026 04:25:10, "
                        "the file's; nothing was sent\""));
    // An empty field is written as nothing between its commas: this dock has no discovery name,
    // and the comma at the end of the row stands before its empty detail.
    QCOMPARE(lines.at(2),
             QByteArray("tcp:127.0.0.6,tcp,127.0.0.6,,updated,done,0,3.12,Mar 14 2025 10:21:07,2.61,"
                        "Dec 14 2026 04:25:10,true,2,2026-03-01T09:00:00.000Z,"
                        "2026-03-01T09:01:10.000Z,70.000,Flash Upload Completed,"));
    // Quotes doubled inside a quoted field, a line end written as \r\n, so that a row stays one line.
    const QByteArray usb = UsbA.toUtf8();
    QCOMPARE(lines.at(3),
             "usb:" + usb + ",usb," + usb
                 + ",\"KV5 \"\"bench\"\"\\r\\nforged\",dock-failed,dock-failed,1,3.12,Mar 14 2025 "
                   "10:21:07,,,false,1,2026-03-01T09:00:00.000Z,2026-03-01T09:00:03.000Z,3.000,"
                   "Flash Upload Failed!,\"the dock needs a new upload, before it is used\"");
    // Four empty fields follow the 130, for the firmware before and after, and two follow the
    // attempt count, for the times. The detail has a semicolon but no comma, so it needs no
    // quotes.
    QCOMPARE(lines.at(4),
             QByteArray("tcp:127.0.0.8,tcp,127.0.0.8,,interrupted,interrupted,130,,,,,false,0,,,0.000,"
                        "Interrupted,the run was interrupted before this dock's turn; nothing was sent"));
}

void TestFleetUnits::reportFileCheckedAndWritten()
{
    const QString path = FDir.filePath("written.json");
    const kv5cli::RunReport report(path, "upload", FImage);
    // Check() and Write() both return an error text, and an empty one means success.
    QCOMPARE(report.Check(), QString());
    QVERIFY(!QFile::exists(path));  // the check leaves nothing behind
    QCOMPARE(report.Write(FleetResults(), ExitCode::Interrupted, false), QString());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("counts").toObject().value("docks").toInt(), 4);

    // Three paths that cannot be written: a folder itself, a file in a folder that does not exist,
    // and a path that treats the plain file fw.bin from initTestCase as a folder. Check() has to
    // find each of them without waiting for Write() to fail.
    for (const QString& bad :
         {FDir.path(), FDir.filePath("no-such-folder/report.json"), FDir.filePath("fw.bin/report.json")}) {
        const kv5cli::RunReport unwritable(bad, "upload", FImage);
        QVERIFY2(!unwritable.Check().isEmpty(), qPrintable(bad));
        QVERIFY2(!unwritable.Write(FleetResults(), ExitCode::Done, true).isEmpty(), qPrintable(bad));
    }
}

void TestFleetUnits::liveTable_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<QStringList>("rows");  // the docks shown, in the order shown
    QTest::addColumn<QString>("more");      // the last line when not all are shown

    const QStringList all{"tcp:dock-0", "tcp:dock-1", "tcp:dock-2", "tcp:dock-3", "tcp:dock-4",
                          "tcp:dock-5", "tcp:dock-6", "tcp:dock-7", "tcp:dock-8", "tcp:dock-9"};
    QTest::newRow("room for every dock: command-line order") << 24 << all << "";
    // The table uses at most two lines less than the terminal's height. The count line and ten
    // docks make 11, so 13 is the smallest height that shows them all; at 12, the tenth line goes
    // to "... and 2 more", leaving room for eight docks.
    QTest::newRow("just room for every dock") << 13 << all << "";
    // Running first, then failed, waiting, done.
    QTest::newRow("one line short") << 12 << QStringList{"tcp:dock-0", "tcp:dock-1", "tcp:dock-4", "tcp:dock-2",
                                                         "tcp:dock-5", "tcp:dock-6", "tcp:dock-7", "tcp:dock-8"}
                                    << "... and 2 more";
    // Height 8 leaves six lines: the counts, four docks and the last line. The six docks hidden
    // are the five waiting ones and the finished one, the least urgent.
    QTest::newRow("short terminal") << 8 << QStringList{"tcp:dock-0", "tcp:dock-1", "tcp:dock-4", "tcp:dock-2"}
                                    << "... and 6 more";
    // Heights below 6 are treated as 6, which leaves four lines: the counts, two docks and the
    // last line.
    QTest::newRow("shorter than the least it uses") << 2 << QStringList{"tcp:dock-0", "tcp:dock-1"} << "... and 8 more";
}

void TestFleetUnits::liveTable()
{
    QFETCH(int, height);
    QFETCH(QStringList, rows);
    QFETCH(QString, more);

    QByteArray out;
    QByteArray err;
    QStringList docks;
    for (int i = 0; i < 10; ++i)
        docks << QStringLiteral("tcp:dock-%1").arg(i);
    const int width = 72;
    // The two writers stand for standard output and standard error, so the terminal drawing can be
    // captured without a terminal. They hold references to out and err, which are declared earlier
    // and therefore outlive the output.
    auto output = kv5cli::MakeTerminalOutput([&out](const QByteArray& b) { out += b; },
                                             [&err](const QByteArray& b) { err += b; }, docks, width, height);

    auto event = [](kv5cli::Event::Kind kind, const QString& dock) {
        kv5cli::Event e;
        e.kind = kind;
        e.dock = dock;
        return e;
    };
    // The events leave docks 0, 1 and 4 running, 2 failed, 3 done and 5 to 9 without any event,
    // which gives the first line expected below: 3 running, 5 waiting, 1 done, 1 not done.
    output->Post(event(kv5cli::Event::Kind::Connected, "tcp:dock-0"));
    kv5cli::Event stage = event(kv5cli::Event::Kind::Stage, "tcp:dock-1");
    stage.stage = "write";
    stage.text = "Writing Flash";
    output->Post(stage);
    kv5cli::Event progress = event(kv5cli::Event::Kind::Progress, "tcp:dock-1");
    progress.stage = "write";
    // 65536 of 131072 bytes is 50%, and 20480 bytes a second is 20.0 KiB/s, the figures expected
    // in this dock's row.
    progress.bytes = 65536;
    progress.total = 131072;
    progress.rate = 20480;
    output->Post(progress);
    // The stage is posted before the failure because the row keeps its last stage: "connect" must
    // still stand in front of "unreachable".
    kv5cli::Event connecting = event(kv5cli::Event::Kind::Stage, "tcp:dock-2");
    connecting.stage = "connect";
    output->Post(connecting);
    kv5cli::Event unreachable = event(kv5cli::Event::Kind::Result, "tcp:dock-2");
    unreachable.code = ExitCode::Unreachable;
    unreachable.text = "Connection with dock failed!";
    unreachable.detail = "check the address or cable, that the dock is on, and try again";
    output->Post(unreachable);
    kv5cli::Event confirming = event(kv5cli::Event::Kind::Stage, "tcp:dock-3");
    confirming.stage = "confirm";
    output->Post(confirming);
    kv5cli::Event done = event(kv5cli::Event::Kind::Result, "tcp:dock-3");
    // The code is left at its default, and the row must then read "done".
    done.text = "Flash Upload Completed";
    output->Post(done);
    // A failed attempt with a retry to come does not end the dock. It still counts as running, and
    // its row names the next attempt, number 2, and the 5 seconds until it starts.
    kv5cli::Event attempt = event(kv5cli::Event::Kind::Attempt, "tcp:dock-4");
    attempt.code = ExitCode::Unreachable;
    attempt.text = "Connection with dock failed!";
    attempt.attempt = 1;
    attempt.retryIn = 5;
    output->Post(attempt);

    // The summary counts from this list and not from the events. Docks 5 to 9 are done here
    // although the table last showed them waiting, so the summary says 9 of 10 while the table
    // says 1 done.
    QList<JobResult> results;
    for (const QString& dock : docks) {
        JobResult r = Result(dock, ExitCode::Done, "Flash Upload Completed");
        if (dock == QLatin1String("tcp:dock-2"))
            r = Result(dock, ExitCode::Unreachable, unreachable.text, unreachable.detail);
        results << r;
    }
    output->Summary(results, ExitCode::Unreachable);

    const QStringList table = LastTable(out);
    QVERIFY2(!table.isEmpty(), out.constData());
    QCOMPARE(table.first(), QStringLiteral("10 docks: 3 running, 5 waiting, 1 done, 1 not done"));
    // The limit is the height given, but at least 6, since the table does not shrink further for a
    // terminal of 2 lines.
    QVERIFY2(table.size() <= std::max(6, height), qPrintable(table.join('\n')));
    QStringList shown;
    // The first line holds the counts, so the docks start at index 1. The text up to the first
    // space is the dock's name.
    for (const QString& line : table.mid(1, rows.size()))
        shown << line.section(QLatin1Char(' '), 0, 0);
    QCOMPARE(shown, rows);
    if (more.isEmpty())
        QCOMPARE(table.size(), rows.size() + 1);
    else
        QCOMPARE(table.last(), more);
    // One column stays free: with a width of 72 a line has at most 71 characters.
    for (const QString& line : table)
        QVERIFY2(line.size() < width, qPrintable(line));

    // Each row says what its dock is at, cut at the terminal's width.
    auto row = [&table](const QString& dock) {
        for (const QString& line : table)
            if (line.section(QLatin1Char(' '), 0, 0) == dock)
                return line;
        return QString();
    };
    // Compared after simplified(), which turns the padding between columns into single spaces. The
    // texts of docks 2 and 3 end in the middle because the row is cut.
    const QHash<QString, QString> states{
        {"tcp:dock-0", "tcp:dock-0 connected"},
        {"tcp:dock-1", "tcp:dock-1 write 50% 20.0 KiB/s"},
        {"tcp:dock-2", "tcp:dock-2 connect unreachable: Conne"},
        {"tcp:dock-3", "tcp:dock-3 confirm done: Flash Upload"},
        {"tcp:dock-4", "tcp:dock-4 retry attempt 2 in 5 s"},
        {"tcp:dock-5", "tcp:dock-5 waiting"},
    };
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        if (rows.contains(it.key()))
            QCOMPARE(row(it.key()).simplified(), it.value());
    // The failure text is longer than its column, so the cut row must fill exactly 71 characters.
    // The raw row is measured, with its padding.
    if (rows.contains("tcp:dock-2"))
        QCOMPARE(row("tcp:dock-2").size(), width - 1);

    // Below the table: the docks not done, and how many are.
    const QString summary = QString::fromUtf8(out.mid(out.lastIndexOf("Summary:")));
    // The whole rest of the output is compared, so nothing may follow the summary. The failed dock
    // gets its full text and detail here, which its table row had to cut.
    QCOMPARE(summary,
             QStringLiteral("Summary: unreachable\n  tcp:dock-2  unreachable (3)  Connection with dock "
                            "failed! (check the address or cable, that the dock is on, and try again)\n"
                            "  9 of 10 dock(s) done\n"));
    // The retry line went above the table, on standard error.
    QCOMPARE(err, QByteArray("tcp:dock-4: attempt 1 failed: Connection with dock failed!; attempt 2 in 5 s\n"));
}

void TestFleetUnits::tableOnlyForManyDocks_data()
{
    QTest::addColumn<int>("docks");
    QTest::addColumn<bool>("table");
    QTest::newRow("one") << 1 << false;
    QTest::newRow("six: bars") << 6 << false;
    // The table starts at seven docks; six is the largest number without it, so these two rows
    // hold the limit from both sides.
    QTest::newRow("seven: the table") << 7 << true;
}

void TestFleetUnits::tableOnlyForManyDocks()
{
    QFETCH(int, docks);
    QFETCH(bool, table);
    QStringList names;
    for (int i = 0; i < docks; ++i)
        names << QStringLiteral("tcp:dock-%1").arg(i);
    QByteArray out;
    auto output =
        kv5cli::MakeTerminalOutput([&out](const QByteArray& b) { out += b; }, [](const QByteArray&) {}, names, 80, 24);
    // One dock connects and the last one fails, enough to make the output draw. With a single
    // dock, both events go to the same one.
    kv5cli::Event connected;
    connected.kind = kv5cli::Event::Kind::Connected;
    connected.dock = names.first();
    output->Post(connected);
    kv5cli::Event failed;
    failed.kind = kv5cli::Event::Kind::Result;
    failed.dock = names.last();
    failed.code = ExitCode::DockFailed;
    failed.text = "Flash Upload Failed!";
    output->Post(failed);
    // The count line, such as "7 docks: ", appears only at the head of the table, so finding it
    // anywhere in the output tells the table from the other displays.
    QCOMPARE(out.contains(QStringLiteral("%1 docks: ").arg(docks).toUtf8()), table);
}

QTEST_GUILESS_MAIN(TestFleetUnits)
#include "test_fleet_units.moc"
