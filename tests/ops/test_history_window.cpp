// The window and the upload history: each dock action of KV5FlashUpload
// (Upload Flash, Dock Flash Info, Clear EEProm, the clock and the test
// e-mail) adds one record, a dock chosen from the discovered ones is named by
// its answer, and a history file that cannot be used is left as it was while
// the action runs, with a warning line instead of a message box.

#include "tests/app/WindowRig.h"

#include "app/TExeInfo.h"
#include "ops/UploadHistory.h"
#include "sim/DiscoveryResponder.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

using ops::HistoryRecord;
using Link = WindowRig::Link;

namespace {

// An unreadable file and an empty one both give an empty array, so a comparison with known
// non-empty bytes also fails when the file is gone.
QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Each test works on a history path of its own: init() names it and exports it, a WindowRig built
// afterwards runs the action, and Records() reads the same path back through a separate store.
class TestHistoryWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void eachActionAddsOneRecord_data();
    void eachActionAddsOneRecord();
    void usbDockRecordedByItsPath();
    void discoveredDockRecordedByItsName();
    void unusableHistoryIsLeftAloneAndTheActionRuns();

private:
    QList<HistoryRecord> Records();

    QTemporaryDir FDir;
    QString FHistory;
    // QtTest calls init() before every data row as well, so the five rows of
    // eachActionAddsOneRecord get five folders and each can expect exactly one record.
    int FRound = 0;
};

void TestHistoryWindow::initTestCase()
{
    QVERIFY(FDir.isValid());
    // Set once for the whole run; cleanupTestCase() puts the scale back to 1.0.
    platform::SetPacingScale(0.02);
}

void TestHistoryWindow::cleanupTestCase()
{
    platform::SetPacingScale(1.0);
}

// Must run before a WindowRig is built, because the window already looks at the history when it
// opens. The round's folder is only named here, not made, so a test that plants a file there has
// to create the folder first.
void TestHistoryWindow::init()
{
    FHistory = FDir.filePath(QStringLiteral("round-%1/history.sqlite").arg(++FRound));
    qputenv("KV5_HISTORY_DB", FHistory.toLocal8Bit());
}

// Passing false to Open() keeps this check from making the file itself. A missing or refused file
// and a failed query all come back as an empty list, so they show up as a wrong record count in
// the caller.
QList<HistoryRecord> TestHistoryWindow::Records()
{
    ops::UploadHistory store;
    if (!store.Open(FHistory, false))
        return {};
    return store.Query({}).value_or(QList<HistoryRecord>{});
}

void TestHistoryWindow::eachActionAddsOneRecord_data()
{
    // The button column holds the widget's object name, which findChild() looks up; text is the
    // beginning of the recorded message, so the clock row can leave out the time that follows it.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("stages");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("before");  // -1: not read

    QTest::newRow("Upload Flash") << "cmdUploadFlash"
                                  << "upload"
                                  << "kernel,erase,write,reset"
                                  << "Flash Upload Completed" << -1;
    QTest::newRow("Dock Flash Info") << "cmdGetFlashInfo"
                                     << "info"
                                     << "read"
                                     << "Current dock flash version is 3.12 , Mar 14 2025 10:21:07" << 312;
    QTest::newRow("Clear EEProm") << "cmdClearEeprom"
                                  << "clear-eeprom"
                                  << "read,configure"
                                  << "EEProm Cleared!" << -1;
    QTest::newRow("set the clock") << "Button1"
                                   << "set-time"
                                   << "set-time"
                                   << "Dock clock set to " << -1;
    QTest::newRow("test e-mail") << "Button2"
                                 << "test-email"
                                 << "test-email"
                                 << "The dock accepted the test e-mail request." << -1;
}

void TestHistoryWindow::eachActionAddsOneRecord()
{
    QFETCH(QString, button);
    QFETCH(QString, action);
    QFETCH(QString, stages);
    QFETCH(QString, text);
    QFETCH(int, before);

    WindowRig Rig;
    TKV5FlashUtilForm& Form = *Rig.Form;
    // The file is chosen for every row, not just the upload, so the other rows also show that a
    // chosen but unused file stays out of their records.
    Rig.ChosenFile = Rig.WriteFirmware(261, "Dec 14 2026 04:25:10");
    QVERIFY(Rig.Enable());
    // Taken before the click with one millisecond of slack, as a lower bound for the recorded
    // start.
    const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-1);
    // click() runs the connected slots before it returns, and the records are read straight
    // afterwards without waiting, so the action has to be finished and stored by then.
    Form.findChild<QPushButton*>(button)->click();

    const QList<HistoryRecord> records = Records();
    QCOMPARE(records.size(), 1);
    const HistoryRecord& r = records.first();
    QVERIFY(r.Started >= started && r.Ended >= r.Started);
    QCOMPARE(r.Program, QStringLiteral("KV5FlashUpload"));
    QCOMPARE(r.ProgramVersion, Form.AppInfo->FileVersion());
    QCOMPARE(r.Host, QSysInfo::machineHostName());
    QCOMPARE(r.Action, action);
    QCOMPARE(r.Link, QStringLiteral("tcp"));
    QCOMPARE(r.Address, Rig.Address.toString());
    QCOMPARE(r.DockName, QString());
    QCOMPARE(r.Stages.join(','), stages);
    QCOMPARE(r.Outcome, QStringLiteral("done"));
    QCOMPARE(r.ExitCode, 0);
    QVERIFY2(r.Text.startsWith(text), qPrintable(r.Text));
    // An unread version is folded into -1 so that one column covers both cases: Dock Flash Info
    // has Known set and gives 312, while an upload leaves it unset and gives -1.
    QCOMPARE(r.Before.Known ? r.Before.Version : -1, before);
    if (action == QLatin1String("upload")) {
        QCOMPARE(r.FilePath, Rig.ChosenFile);
        QCOMPARE(r.FileVersion, 261);
        QCOMPARE(r.FileDate, QByteArray("Dec 14 2026 04:25:10"));
        // The digest is computed here from the rig's own image bytes, independently of the
        // program, and compared as lower-case hex.
        QCOMPARE(r.FileSha256,
                 QString::fromLatin1(QCryptographicHash::hash(Rig.Image, QCryptographicHash::Sha256).toHex()));
        QVERIFY(r.ResetAcknowledged);
        QVERIFY(!r.Confirmed);  // the window does not wait for the dock's return
    } else {
        QVERIFY(r.FilePath.isEmpty() && r.FileSha256.isEmpty());
    }
}

void TestHistoryWindow::usbDockRecordedByItsPath()
{
    WindowRig Rig(Link::Usb);
    TKV5FlashUtilForm& Form = *Rig.Form;
    Form.cboUSBList->setCurrentIndex(0);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it to run the window's handler.
    emit Form.cboUSBList->activated(0);
    QVERIFY(Rig.Enable());
    Form.cmdGetFlashInfo->click();

    const QList<HistoryRecord> records = Records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().Link, QStringLiteral("usb"));
    QCOMPARE(records.first().Address, QString::fromLatin1(UsbDockPath));
    QCOMPARE(records.first().Outcome, QStringLiteral("done"));
}

void TestHistoryWindow::discoveredDockRecordedByItsName()
{
    WindowRig Rig;
    TKV5FlashUtilForm& Form = *Rig.Form;
    sim::DiscoveryResponder Responder;
    QVERIFY2(Responder.start(Rig.Address), qPrintable(Responder.errorString()));
    // This is not the dock's own address. The first record must still carry Rig.Address, which
    // shows that the address came from the chosen list entry.
    Form.edtIPAddress->setText(QStringLiteral("127.0.0.1"));
    Form.chkUseEthernet->click();
    // The answer arrives over the network, so this keeps the event loop running until the list has
    // its one entry or the wait times out.
    QTRY_COMPARE(Form.cboDockList->count(), 1);
    Form.cboDockList->setCurrentIndex(0);
    emit Form.cboDockList->activated(0);
    QVERIFY(Rig.Enable());
    Form.cmdGetFlashInfo->click();

    // Another dock's address typed in after the choice: the name does not go with it.
    sim::DockSimulator Other;
    const QHostAddress OtherAddress = testing::NextLoopbackAddress();
    QVERIFY(Other.start(OtherAddress));
    // The enable box is clicked before the address changes and Rig.Enable() runs again after it,
    // so that the second action goes to Other.
    Form.chkEnableDock->click();
    Form.edtIPAddress->setText(OtherAddress.toString());
    QVERIFY(Rig.Enable());
    Form.cmdGetFlashInfo->click();

    const QList<HistoryRecord> records = Records();
    // Queries list the oldest start first, so first() is the chosen dock and last() the typed one.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.first().Address, Rig.Address.toString());
    QCOMPARE(records.first().DockName, QStringLiteral("KV5 Dock"));
    QCOMPARE(records.last().Address, OtherAddress.toString());
    QCOMPARE(records.last().DockName, QString());
}

void TestHistoryWindow::unusableHistoryIsLeftAloneAndTheActionRuns()
{
    // init() does not make the folder, and QFile will not create missing parents.
    QVERIFY(QDir().mkpath(QFileInfo(FHistory).absolutePath()));
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += char((i * 61 + 3) & 0xff);
    {
        // The inner scope closes the file, which flushes the bytes to disk before the window opens
        // it.
        QFile file(FHistory);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    // A line when the window opens, and one for the action not recorded; no message box.
    const QRegularExpression warning(QStringLiteral("^KV5FlashUpload: warning: upload history %1: .*move it aside; a "
                                                    "new one is made at the next run$")
                                         .arg(QRegularExpression::escape(FHistory)));
    // Each call accounts for one message, and QtTest fails the test if an expected one never
    // comes. Two calls therefore demand both lines, and they must stand before the rig, whose
    // window gives the first.
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);

    WindowRig Rig;
    TKV5FlashUtilForm& Form = *Rig.Form;
    QVERIFY(Rig.Enable());
    Form.cmdGetFlashInfo->click();

    // Comparing the whole list proves that the action's own result was the sole message shown.
    QCOMPARE(Rig.Messages.Messages,
             QStringList{QStringLiteral("Current dock flash version is 3.12 , Mar 14 2025 10:21:07")});
    QCOMPARE(Contents(FHistory), garbage);
}

QTEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
