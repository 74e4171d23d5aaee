// The main window against the simulated dock, over loopback TCP and over the
// virtual USB bus: start-up, the choice of link, enabling, the debug log, the
// firmware upload, "Dock Flash Info", "Clear EEProm" and the service buttons.

#include "WindowRig.h"

#include "dock/KernelImages.h"
#include "resources/KernelBuild.h"
#include "sim/DiscoveryResponder.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using sim::Channel;
using sim::PortMode;
using sim::Reply;

namespace {

using Link = WindowRig::Link;

QByteArray Sha256(const QByteArray& Bytes)
{
    return QCryptographicHash::hash(Bytes, QCryptographicHash::Sha256);
}

QStringList Items(const QComboBox* Box)
{
    QStringList Result;
    for (int I = 0; I < Box->count(); ++I)
        Result << Box->itemText(I);
    return Result;
}

// What the window shows of the link and the actions.
struct Controls {
    bool UsbList;
    bool EnableDockEnabled;
    bool EnableDockTicked;
    bool UploadFlash;
    bool FlashInfo;
    bool ClearEeprom;
    QString Status;
    // QCOMPARE compares whole snapshots with this, so a field added here is checked in each test
    // that uses Look, Idle or Ready.
    bool operator==(const Controls&) const = default;
};

Controls Look(const TKV5FlashUtilForm& Form)
{
    // The values are matched to Controls by position, and as six of them are bool, a swapped pair
    // would still compile. chkUseEthernet is not part of the snapshot; the tests that care look at
    // it themselves.
    return {Form.cboUSBList->isEnabled(),     Form.chkEnableDock->isEnabled(),   Form.chkEnableDock->isChecked(),
            Form.cmdUploadFlash->isEnabled(), Form.cmdGetFlashInfo->isEnabled(), Form.cmdClearEeprom->isEnabled(),
            Form.lblDockStatus->text()};
}

QString Describe(const Controls& C)
{
    // The status goes in last: arg() looks for markers in the text so far, so a "%1" in the status
    // cannot be replaced by a later call.
    return QStringLiteral("usbList=%1 enableDock=%2/%3 upload=%4 info=%5 clear=%6 status=\"%7\"")
        .arg(C.UsbList)
        .arg(C.EnableDockEnabled)
        .arg(C.EnableDockTicked)
        .arg(C.UploadFlash)
        .arg(C.FlashInfo)
        .arg(C.ClearEeprom)
        .arg(C.Status);
}

// No link: the device list and the "Enable Dock" box can be used, the box is unticked and the
// three dock actions are disabled. An upload that got as far as the dock ends here too, as it
// closes the link.
const Controls Idle{true, true, false, false, false, false, QStringLiteral("Waiting")};
// Link open: the box is ticked and the three actions are enabled. The status text is "Waiting"
// here as well, so it alone does not tell the two states apart.
const Controls Ready{true, true, true, true, true, true, QStringLiteral("Waiting")};

QStringList MemoLines(const TKV5FlashUtilForm& Form)
{
    return Form.Memo1->toPlainText().split(QLatin1Char('\n'));
}

// The connect wait and the dock's other fixed waits at another scale for one
// test; the suite's own scale afterwards.
struct PacingScope {
    // The old scale is read before the body sets the new one; the destructor restores that value
    // and not 1.0, as initTestCase has chosen a scale for the suite.
    explicit PacingScope(double Scale)
        : Previous(platform::PacingScale())
    {
        platform::SetPacingScale(Scale);
    }
    ~PacingScope() { platform::SetPacingScale(Previous); }
    PacingScope(const PacingScope&) = delete;
    PacingScope& operator=(const PacingScope&) = delete;
    double Previous;
};

// A command is a three-letter code with an optional payload; this keeps the codes, in the order
// the TCP simulator recorded them, for commands such as WEE whose payload does not matter to the
// test.
QList<QByteArray> CommandCodes(const sim::DockSimulator& Sim)
{
    QList<QByteArray> Codes;
    for (const QByteArray& Command : Sim.commands())
        Codes << Command.left(3);
    return Codes;
}

// The configuration memory a dock holds, with its firmware version word.
QByteArray ConfigurationWithVersion(std::uint16_t Version)
{
    // The version is a big-endian word at bytes 8 and 9: 1205 is 0x04B5 and is stored as 04 B5.
    // The rest is the simulator's default.
    QByteArray Memory = sim::SimulatedKv5Dock::defaultConfiguration();
    Memory[8] = static_cast<char>(Version >> 8);
    Memory[9] = static_cast<char>(Version & 0xFF);
    return Memory;
}

}  // namespace

namespace QTest {
// QCOMPARE prints a failed comparison through this. QTest frees the result with delete[], so it
// has to be a qstrdup copy and not a pointer into the temporary QByteArray.
template <>
char* toString(const Controls& C)
{
    return qstrdup(Describe(C).toUtf8().constData());
}
}  // namespace QTest

// Lets Link be a column type in the test tables; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(WindowRig::Link)

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Shortens the fixed waits to a fiftieth, so a wait of 1000 ms takes 20 ms. The scale is a
    // global setting, which is why cleanupTestCase puts 1.0 back.
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    // --- start-up ----------------------------------------------------------

    void startUp()
    {
        // Built without WindowRig, which changes the IP box and the timer interval and would hide
        // the window's own start values. The docks are plugged in and the message recorder is
        // installed before the form is made, so the form lists them at start and a message from
        // its constructor would be recorded.
        kv5usb::VirtualUsbBus Bus;
        UsbDriverScope Driver(&Bus);
        QVERIFY(Bus.Plug(VeltronaKV5InterfaceGuid, UsbDockPath));
        QVERIFY(Bus.Plug(VeltronaKV5InterfaceGuid, SecondUsbDockPath));
        WindowMessages Messages;
        TKV5FlashUtilForm Form;

        QCOMPARE(Form.windowTitle(), QStringLiteral("KV5 Flash Utility v7.11"));
        QVERIFY(!Form.windowIcon().isNull());
        QCOMPARE(Form.size(), QSize(480, 220));
        QCOMPARE(Form.minimumSize(), Form.maximumSize());
        QVERIFY(!Form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!Form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(Items(Form.cboUSBList),
                 QStringList({QString::fromLatin1(UsbDockPath), QString::fromLatin1(SecondUsbDockPath)}));
        // Listing the devices chooses none: no entry is current and the USB component has no name
        // yet.
        QCOMPARE(Form.cboUSBList->currentIndex(), -1);
        QVERIFY(Form.USBDevice1->DeviceName().isEmpty());
        QCOMPARE(Look(Form), Idle);
        QVERIFY(Form.cmdUpdateDevices->isEnabled());
        QVERIFY(!Form.chkUseEthernet->isChecked());
        QCOMPARE(Form.edtIPAddress->text(), QStringLiteral("192.168.10.100"));
        QCOMPARE(Form.cboDockList->count(), 0);
        QCOMPARE(Form.Memo1->toPlainText(), QStringLiteral("Memo1"));
        QCOMPARE(Form.gauFlashProgress->value(), 0);
        QCOMPARE(Form.gauFlashProgress->maximum(), 100);
        QCOMPARE(Form.gauFlashProgress->text(), QStringLiteral("0%"));
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version"));
        QCOMPARE(Form.lblFlashDate->text(), QStringLiteral("Date"));
        QCOMPARE(Form.lblDockStatus->palette().color(QPalette::WindowText), QColor(0, 0x80, 0));

        // The components as the window sets them; nothing is open or sent.
        QCOMPARE(Form.ArdentrixDock1->USBDevice(), Form.USBDevice1);
        QCOMPARE(Form.ArdentrixDock1->ReadTimerInterval(), 10000);
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QVERIFY(Form.USBDevice1->UseWindowsMsgs());
        QCOMPARE(Form.USBDevice1->DeviceType(), tpVeltronaKV5);
        // Finding a device must not open it.
        QCOMPARE(Bus.OpenPipeCount(UsbDockPath), 0);
        QCOMPARE(Form.OpenDialog1->Filter, QStringLiteral("Binary|*.bin"));
        QCOMPARE(Form.OpenDialog1->QtFilter(), QStringLiteral("Binary (*.bin)"));
        QVERIFY(Messages.Messages.isEmpty());
    }

    void versionFields_data()
    {
        // The position in the list is the field number, so the first entry is field 0, which is
        // empty. After that the last field repeats once the dots run out: "7.11" gives 11 for
        // fields 2 to 5.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("four fields") << "7.11.0.1236" << QStringList{"", "7", "11", "0", "1236", "1236"};
        QTest::newRow("two fields") << "7.11" << QStringList{"", "7", "11", "11", "11", "11"};
        QTest::newRow("no dot") << "3" << QStringList{"", "3", "3", "3", "3", "3"};
        QTest::newRow("empty") << "" << QStringList{"", "", "", "", "", ""};
    }

    void versionFields()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, fields);
        for (int N = 0; N < fields.size(); ++N)
            QCOMPARE(TKV5FlashUtilForm::GetVersionField(text, N), fields[N]);
    }

    // The log and the two service buttons lie below the client area and are
    // reached with the Tab key.
    void tabReachesTheHiddenControls()
    {
        // Has to come before the rig: QSKIP returns from the test, and in other builds the macro
        // does nothing.
        KV5_SKIP_SHOWN_WINDOW_UNDER_TSAN();
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Form.show();
        // Keyboard focus goes to widgets of the active window, so the test waits for activation
        // before it moves the focus.
        QApplication::setActiveWindow(&Form);
        QVERIFY(QTest::qWaitForWindowActive(&Form));
        // Below the client height means outside the visible part, yet the controls are not hidden
        // in Qt's sense, so Tab still reaches them.
        for (QWidget* Hidden : {static_cast<QWidget*>(Form.Memo1), static_cast<QWidget*>(Form.Button1),
                                static_cast<QWidget*>(Form.Button2)})
            QVERIFY(Hidden->y() >= TKV5FlashUtilForm::ClientHeight);

        // Without a link cmdClearEeprom is disabled and could not take the focus.
        QVERIFY(Rig.Enable());
        Form.cmdClearEeprom->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form.cmdClearEeprom));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form.Memo1));
        // A QPlainTextEdit takes Tab as input by default; the log has to be set to pass it on, or
        // the focus would stay here.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form.Button1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form.Button2));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Behind the last button the chain closes and goes on with the device list.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form.cboUSBList));

        // "Test E-Mail", pressed from the keyboard.
        Form.Button2->setFocus();
        QTest::keyClick(Form.Button2, Qt::Key_Space);
        QCOMPARE(Rig.TcpSim.commands(), QList<QByteArray>({"TEM"}));
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // --- enabling --------------------------------------------------------------

    void enableOverTcp()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        QCOMPARE(Look(Form), Ready);
        QCOMPARE(Form.ArdentrixDock1->EthernetAddress, Rig.Address.toString());
        QCOMPARE(Rig.TcpSim.connectionCount(Channel::Control), 1);
        QVERIFY(Rig.Messages.Messages.isEmpty());

        Form.chkEnableDock->click();
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Idle);
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // The tick is gone and the buttons are disabled before the message shows.
    void enableFails_data()
    {
        QTest::addColumn<Link>("link");
        QTest::newRow("tcp, nobody listening") << Link::Tcp;
        QTest::newRow("usb, no device") << Link::Usb;
    }

    void enableFails()
    {
        QFETCH(Link, link);
        // The second argument leaves the USB dock unplugged; for TCP it has no effect, so the
        // listening simulator is stopped instead.
        WindowRig Rig(link, false);
        if (link == Link::Tcp)
            Rig.TcpSim.stop();
        TKV5FlashUtilForm& Form = *Rig.Form;
        QList<Controls> SeenAtMessage;
        // Takes a snapshot while the message is being shown, since the state after Enable()
        // returns would not reveal the order of the two steps.
        Rig.Messages.OnShow = [&](const QString&) { SeenAtMessage << Look(Form); };

        QVERIFY(!Rig.Enable());
        const QString Failed = QStringLiteral("Connection with dock failed!");
        QCOMPARE(Rig.Messages.Messages.last(), Failed);
        QCOMPARE(Rig.Messages.Captions.last(), QStringLiteral("KV5 Flash Upload Utility"));
        QCOMPARE(SeenAtMessage.last(), Idle);
        QCOMPARE(Look(Form), Idle);
        // Over USB the missing device is reported first and the window's own message follows,
        // which is why the checks above look at the last entry.
        if (link == Link::Usb)
            QCOMPARE(Rig.Messages.Messages, QStringList({"No devices found!", Failed}));
        else
            QCOMPARE(Rig.Messages.Messages, QStringList({Failed}));
    }

    // "Enable Dock" unticked while the link is still being opened (the connect
    // wait runs the event loop): the box as it is afterwards decides. The link
    // ends closed, the action buttons disabled, and the user's own untick
    // brings no message, whether the dock answers late or never.
    void untickedWhileTheLinkOpens_data()
    {
        QTest::addColumn<bool>("dockAnswers");
        QTest::addColumn<double>("pacing");
        // A dock that answers late is reached on the host's first SYN retry,
        // a second after the first SYN: the connect wait runs at full length.
        QTest::newRow("dock accepts late") << true << 1.0;
        QTest::newRow("dock never accepts") << false << 0.1;
    }

    void untickedWhileTheLinkOpens()
    {
        QFETCH(bool, dockAnswers);
        QFETCH(double, pacing);
        // Declared before the rig, so the scale is restored after the window has gone. The timer
        // below runs in real time; the connect wait has to be longer than its 50 ms in both rows.
        const PacingScope Pacing(pacing);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        // With the control port unanswered, the connection attempt stays pending and the connect
        // wait is still running when the timer fires.
        QVERIFY(Rig.TcpSim.setPortMode(Channel::Control, PortMode::Unanswered));

        bool Unticked = false;
        bool OpenAtUntick = false;
        bool Answering = false;
        // Enable() blocks until the connect wait ends, so the untick has to come from a timer
        // served by that wait's event loop. It records that the link was not open yet, unticks,
        // and lets the dock accept after that; the other order could open the link too early.
        QTimer::singleShot(50, &Form, [&] {
            OpenAtUntick = Form.ArdentrixDock1->IsEnabled();
            Form.chkEnableDock->click();
            Unticked = !Form.chkEnableDock->isChecked();
            if (dockAnswers)
                Answering = Rig.TcpSim.setPortMode(Channel::Control, PortMode::Accept);
        });
        QList<bool> TickedWhenOpened;
        // One entry per opened link, holding the state of the box at that moment; an empty list
        // means that no link was opened.
        connect(Form.ArdentrixDock1, &TVeltronaKV5Dock::OnTCPConnected, this,
                [&](QObject*) { TickedWhenOpened << Form.chkEnableDock->isChecked(); });

        Rig.Enable();  // returns once the connect wait is over

        QVERIFY(Unticked);
        QVERIFY(!OpenAtUntick);
        QCOMPARE(Answering, dockAnswers);
        // The late dock did open the link, after the untick.
        QCOMPARE(TickedWhenOpened, dockAnswers ? QList<bool>{false} : QList<bool>{});
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Idle);
        QVERIFY(Rig.Messages.Messages.isEmpty());
        // The simulator notices the connection and its end in its own time through the event loop,
        // hence the retrying checks.
        if (dockAnswers)
            QTRY_COMPARE(Rig.TcpSim.connectionCount(Channel::Control), 1);
        QTRY_VERIFY(!Rig.TcpSim.isConnected(Channel::Control) && !Rig.TcpSim.isConnected(Channel::Data));
        QVERIFY(Rig.TcpSim.commands().isEmpty());
    }

    // With nothing chosen in the device list, the first device of a fresh list is opened.
    void enableOverUsbTakesTheFirstDevice()
    {
        WindowRig Rig(Link::Usb);
        TKV5FlashUtilForm& Form = *Rig.Form;
        // Plugged in after the window made its list, so the box shows one device while two are
        // present; the first of the new list is opened.
        QVERIFY(Rig.Bus.Plug(VeltronaKV5InterfaceGuid, SecondUsbDockPath));
        QVERIFY(Rig.Enable());
        QCOMPARE(Form.USBDevice1->DeviceName(), UsbDockPath);
        QCOMPARE(Rig.Bus.OpenPipeCount(UsbDockPath), 4);
        QVERIFY(!Form.USBDevice1->Halted());
        QCOMPARE(Form.cboUSBList->currentIndex(), -1);
        QCOMPARE(Look(Form), Ready);

        // A command goes through, answered on the control pipe.
        Form.Button2->click();
        // The log gives the length of an answer, then the answer: ACK is 3 characters. Over USB it
        // may arrive after the click has returned, so the check is repeated.
        QTRY_VERIFY(MemoLines(Form).contains(QStringLiteral("Rcv 3#ACK")));
        QVERIFY(MemoLines(Form).contains(QStringLiteral("Send #TEM")));

        // Unticked: the pipes are closed at once, without a word.
        Form.chkEnableDock->click();
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Idle);
        QTRY_COMPARE(Rig.Bus.OpenPipeCount(UsbDockPath), 0);
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    void chooseAndUpdateUsbDevices()
    {
        WindowRig Rig(Link::Usb);
        TKV5FlashUtilForm& Form = *Rig.Form;
        QCOMPARE(Items(Form.cboUSBList), QStringList({QString::fromLatin1(UsbDockPath)}));

        QVERIFY(Rig.Bus.Plug(VeltronaKV5InterfaceGuid, SecondUsbDockPath));
        Form.cmdUpdateDevices->click();
        QCOMPARE(Items(Form.cboUSBList),
                 QStringList({QString::fromLatin1(UsbDockPath), QString::fromLatin1(SecondUsbDockPath)}));
        QCOMPARE(Form.cboUSBList->currentIndex(), -1);

        // Choosing an item chooses the device; a later update keeps it chosen.
        Form.cboUSBList->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which Qt sends for a choice made by the
        // user, so the test emits it.
        emit Form.cboUSBList->activated(1);
        QCOMPARE(Form.USBDevice1->DeviceName(), SecondUsbDockPath);
        // Removing the first device moves the second from index 1 to 0. The choice is kept by name
        // in USBDevice1 and survives, although the box shows nothing selected.
        Rig.Bus.Unplug(UsbDockPath);
        Form.cmdUpdateDevices->click();
        QCOMPARE(Items(Form.cboUSBList), QStringList({QString::fromLatin1(SecondUsbDockPath)}));
        QCOMPARE(Form.cboUSBList->currentIndex(), -1);
        QCOMPARE(Form.USBDevice1->DeviceName(), SecondUsbDockPath);
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // "Use Ethernet" switches the link the next "Enable Dock" opens, and
    // neither closes an open link nor touches the buttons.
    void useEthernetLeavesAnOpenLinkAlone()
    {
        WindowRig Rig(Link::Usb);
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        Form.chkUseEthernet->click();
        // No USB device on the dock component means that the next link goes over TCP. USBDevice1
        // itself stays connected, so the open link is not lost.
        QCOMPARE(Form.ArdentrixDock1->USBDevice(), nullptr);
        QCOMPARE(Form.ArdentrixDock1->EthernetAddress, Rig.Address.toString());
        QVERIFY(Form.USBDevice1->IsConnected());
        QCOMPARE(Look(Form), Ready);

        // Switching back hands the still connected device to the dock again, and the link counts
        // as enabled.
        Form.chkUseEthernet->click();
        QCOMPARE(Form.ArdentrixDock1->USBDevice(), Form.USBDevice1);
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Ready);
    }

    // The dock closing its connection changes nothing in the window.
    void dockClosingTheLinkChangesNothing()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        Rig.TcpSim.closeConnection(Channel::Control);
        Rig.TcpSim.closeConnection(Channel::Data);
        // The component notices the loss, so IsEnabled() and the ticked box differ from here on.
        // The short settling time gives a late reaction of the window the chance to show.
        QTRY_VERIFY(!Form.ArdentrixDock1->IsEnabled());
        SettleFor(50);
        QCOMPARE(Look(Form), Ready);
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // --- discovery ---------------------------------------------------------------

    void discoveredDocksFillTheList()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        sim::DiscoveryResponder Responder;
        // Two answers from one address give two entries with the same name and address, enough to
        // tell a filled list from a chosen entry.
        Responder.setAnswerCount(2);
        QVERIFY2(Responder.start(Rig.Address), qPrintable(Responder.errorString()));

        // A text other than the rig's address, so that the change made by choosing a dock can be
        // seen.
        Form.edtIPAddress->setText(QStringLiteral("127.0.0.1"));
        // Ticking "Use Ethernet" starts the discovery and also copies the IP box to the dock
        // component; a choice made later changes the box alone.
        Form.chkUseEthernet->click();
        QTRY_COMPARE(Form.cboDockList->count(), 2);
        QCOMPARE(Items(Form.cboDockList), QStringList({"KV5 Dock", "KV5 Dock"}));
        QCOMPARE(Form.cboDockList->currentIndex(), -1);
        QCOMPARE(Form.edtIPAddress->text(), QStringLiteral("127.0.0.1"));  // until a dock is chosen
        QCOMPARE(Form.ArdentrixDock1->EthernetAddress, QStringLiteral("127.0.0.1"));

        Form.cboDockList->setCurrentIndex(1);
        emit Form.cboDockList->activated(1);
        QCOMPARE(Form.edtIPAddress->text(), Rig.Address.toString());
        QCOMPARE(Form.ArdentrixDock1->EthernetAddress, QStringLiteral("127.0.0.1"));  // taken at "Enable Dock"

        // A new pass empties the lists without a word: the box keeps the old
        // entries, which no longer have an address, and the IP box keeps its text.
        Responder.stop();
        // The earlier choice left the rig's address in the box. With another text there, an
        // address taken from a stale entry would show.
        Form.edtIPAddress->setText(QStringLiteral("127.0.0.1"));
        RestartDiscovery(Form);
        QVERIFY(DiscoveredDocks(Form).isEmpty());
        QCOMPARE(Form.cboDockList->count(), 2);
        Form.cboDockList->setCurrentIndex(0);
        emit Form.cboDockList->activated(0);
        QCOMPARE(Form.edtIPAddress->text(), QStringLiteral("127.0.0.1"));
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // --- debug log -------------------------------------------------------------

    void debugLog()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        // The logged length counts the ACK as well: 3 + 9 characters give 12.
        Rig.TcpSim.setReply("TEM", Reply::ack("123456789"));
        Form.Button2->click();
        // Over TCP the click returns once the answer is in, so the log can be read at once.
        const QStringList Lines = MemoLines(Form);
        QCOMPARE(Lines.first(), QStringLiteral("Memo1"));
        QVERIFY(Lines.contains(QStringLiteral("Send #TEM")));
        QVERIFY2(Lines.contains(QStringLiteral("Rcv 12#ACK123456789")), qPrintable(Lines.join(" | ")));
        QVERIFY(Rig.Messages.Messages.isEmpty());

        // Lines gather; nothing clears them.
        Rig.TcpSim.sendControl("EVTD1");
        QTRY_VERIFY(MemoLines(Form).contains(QStringLiteral("Rcv 5#EVTD1")));
        QCOMPARE(MemoLines(Form).mid(0, Lines.size()), Lines);
    }

    // --- Upload Flash ------------------------------------------------------------

    void upload_data()
    {
        QTest::addColumn<Link>("link");
        QTest::newRow("tcp") << Link::Tcp;
        QTest::newRow("usb") << Link::Usb;
    }

    void upload()
    {
        QFETCH(Link, link);
        WindowRig Rig(link);
        TKV5FlashUtilForm& Form = *Rig.Form;
        // WriteFirmware also keeps the bytes in Rig.Image, against which the dock's digest is
        // compared below.
        Rig.ChosenFile = Rig.WriteFirmware(1205, "Dec 14 2026 04:25:10");
        QVERIFY(Rig.Enable());

        // The window while the upload runs.
        QList<Controls> During;
        int MaxSeen = 0;
        QStringList GaugeTexts;
        bool OthersLive = true;
        bool EthernetSwitchLive = false;
        // Runs inside the upload, at each progress report, and gathers what cannot be seen once
        // click() has returned. A failing QCOMPARE in here leaves the lambda alone; the upload
        // goes on.
        connect(Form.ArdentrixDock1, &TVeltronaKV5Dock::OnFlashProgress, this, [&](QObject*, int Total, int) {
            During << Look(Form);
            MaxSeen = std::max(MaxSeen, Form.gauFlashProgress->maximum());
            QCOMPARE(Form.gauFlashProgress->maximum(), Total);
            GaugeTexts << Form.gauFlashProgress->text();
            // One sighting of the switch enabled makes this true for good, while OthersLive turns
            // false at the first disabled control.
            EthernetSwitchLive = EthernetSwitchLive || Form.chkUseEthernet->isEnabled();
            OthersLive = OthersLive && Form.cmdUpdateDevices->isEnabled() && Form.edtIPAddress->isEnabled()
                && Form.cboDockList->isEnabled() && Form.Button1->isEnabled() && Form.Button2->isEnabled();
        });
        QList<Controls> AtMessage;
        Rig.Messages.OnShow = [&](const QString&) { AtMessage << Look(Form); };

        Form.cmdUploadFlash->click();

        QCOMPARE(Rig.Messages.Messages, QStringList({"Flash Upload Completed"}));
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version: 12.05"));
        QCOMPARE(Form.lblFlashDate->text(), QStringLiteral("Date: Dec 14 2026 04:25:10"));
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 1);
        QCOMPARE(Form.ArdentrixDock1->FlashFileName, Rig.ChosenFile);
        // The designed directory does not exist here: the dialog opens in the program's folder.
        QCOMPARE(Rig.DialogDirectories, QStringList({QCoreApplication::applicationDirPath()}));

        QVERIFY(!During.isEmpty());
        // The box stays ticked but disabled during an upload, and the device list and the three
        // actions are disabled with it, so the user can neither untick the link nor start a second
        // action.
        const Controls Loading{false, false, true, false, false, false, QStringLiteral("Loading Kernel")};
        const Controls Writing{false, false, true, false, false, false, QStringLiteral("Writing Flash")};
        QCOMPARE(During.first(), Loading);
        QCOMPARE(During.last(), Writing);
        for (const Controls& C : During)
            QVERIFY2(C == Loading || C == Writing, qPrintable(Describe(C)));
        QVERIFY(OthersLive);
        // The link cannot be switched under a running upload.
        QVERIFY(!EthernetSwitchLive);
        // The gauge's range is the current total: the kernel's size first, then 131072 for the
        // whole image, so the largest value seen shows that the image stage was reached.
        QCOMPARE(MaxSeen, 131072);
        QVERIFY(GaugeTexts.contains(QStringLiteral("100%")));
        // Drops the percent sign and looks for one value strictly between 0 and 100, which a gauge
        // jumping from empty to full would not give.
        const bool Between = std::any_of(GaugeTexts.begin(), GaugeTexts.end(), [](const QString& Text) {
            const int Percent = Text.chopped(1).toInt();
            return Text.endsWith(QLatin1Char('%')) && Percent > 0 && Percent < 100;
        });
        // Over Ethernet the gauge moves after every 1,024-byte piece; over USB
        // the pipe may take the whole image between two looks at it.
        if (link == Link::Tcp)
            QVERIFY2(Between, qPrintable(GaugeTexts.join(QLatin1Char(' '))));
        // The completion message appears before the controls are released: the snapshot still
        // shows the upload's state, and Idle is reached after the message has returned.
        QCOMPARE(AtMessage, QList<Controls>({Writing}));

        // Afterwards: the link closed, "Enable Dock" to be ticked again.
        QCOMPARE(Look(Form), Idle);
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Form.gauFlashProgress->value(), 0);
        QVERIFY(Form.chkUseEthernet->isEnabled());
        QVERIFY(Rig.Dock().imageComplete());
        QCOMPARE(Rig.Dock().imageSha256(), Sha256(Rig.Image));
        QCOMPARE(Rig.Dock().resetCount(), 1);
        const QStringList Log = MemoLines(Form);
        for (const char* Command : {"Send #LDK", "Send #PGR", "Send #LKR", "Send #ERS", "Send #RST"})
            QVERIFY2(Log.contains(QLatin1String(Command)), Command);

        // The second upload takes the same file without a dialog, and the
        // labels keep their texts even when the file has changed meanwhile.
        Rig.WriteFirmware(1301, "Jan 02 2027 10:00:00", 9);
        // The call above wrote to the same default name, so the remembered file has new contents
        // and Rig.Image holds them. Matching digests show that the file is read again, while this
        // path, which does not exist, would fail the upload if the dialog were asked.
        Rig.ChosenFile = QStringLiteral("/nonexistent/other.bin");
        QVERIFY(Rig.Enable());
        Rig.Messages.Messages.clear();
        Form.cmdUploadFlash->click();
        QCOMPARE(Rig.Messages.Messages, QStringList({"Flash Upload Completed"}));
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 1);
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version: 12.05"));
        QCOMPARE(Form.lblFlashDate->text(), QStringLiteral("Date: Dec 14 2026 04:25:10"));
        QCOMPARE(Rig.Dock().imageSha256(), Sha256(Rig.Image));
        QCOMPARE(Rig.Dock().resetCount(), 2);
        QCOMPARE(Look(Form), Idle);
    }

    // The gauge follows Total - Remain within its range and always shows a percentage.
    void gauge_data()
    {
        // The value is total minus remain, held between 0 and total: 2304 - 1280 = 1024, and 1024
        // of 2304 is 44 percent, rounded down. 5000 of 4096 remaining would give -904 and is held
        // at 0. A total of 0 gets the maximum 1, because a QProgressBar with both limits at 0
        // shows a busy state without a percentage.
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("remain");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("kernel piece") << 2304 << 1280 << 2304 << 1024 << "44%";
        QTest::newRow("image done") << 131072 << 0 << 131072 << 131072 << "100%";
        QTest::newRow("more remaining than the total") << 4096 << 5000 << 4096 << 0 << "0%";
        QTest::newRow("negative remainder") << 4096 << -10 << 4096 << 4096 << "100%";
        QTest::newRow("empty total") << 0 << 0 << 1 << 0 << "0%";
    }

    void gauge()
    {
        QFETCH(int, total);
        QFETCH(int, remain);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(QString, text);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        // The signal is emitted by the test, so odd values reach the window's handler without a
        // dock or a link.
        emit Form.ArdentrixDock1->OnFlashProgress(Form.ArdentrixDock1, total, remain);
        QCOMPARE(Form.gauFlashProgress->minimum(), 0);
        QCOMPARE(Form.gauFlashProgress->maximum(), maximum);
        QCOMPARE(Form.gauFlashProgress->value(), value);
        QCOMPARE(Form.gauFlashProgress->text(), text);
    }

    void versionLabel_data()
    {
        // The version is split by 100 and the remainder is padded to two digits: 705 is 7 and 5,
        // shown as 7.05.
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("label");
        QTest::newRow("711") << 711 << "Version: 7.11";
        QTest::newRow("705") << 705 << "Version: 7.05";
        QTest::newRow("1205") << 1205 << "Version: 12.05";
        QTest::newRow("0") << 0 << "Version: 0.00";
    }

    // The labels are set when the file is chosen, whatever the upload does.
    void versionLabel()
    {
        QFETCH(int, version);
        QFETCH(QString, label);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.ChosenFile = Rig.WriteFirmware(static_cast<std::uint16_t>(version), "Mar 03 2026");
        // Refusing the first command ends the upload early; the labels have been set by then.
        Rig.TcpSim.setReply("LDK", Reply::nak());
        QVERIFY(Rig.Enable());
        Form.cmdUploadFlash->click();
        QCOMPARE(Form.lblFlashVer->text(), label);
        QCOMPARE(Form.lblFlashDate->text(), QStringLiteral("Date: Mar 03 2026"));
        QVERIFY(Form.lblFlashVer->width() >= Form.lblFlashVer->sizeHint().width());
    }

    // A file that cannot be written is refused before the dock is touched, and
    // forgotten: the next "Upload Flash" asks for a file again.
    void unusableFile_data()
    {
        // The right size is exactly 131072 bytes, so one byte fewer and one more are tried. A size
        // of -1 means that no file is written.
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<QString>("message");
        QTest::newRow("too short") << 131071 << true << "Invalid file size!";
        QTest::newRow("too long") << 131073 << true << "Invalid file size!";
        QTest::newRow("not for a KV5") << 131072 << false << "Invalid file type (not for Veltrona KV5)!";
        QTest::newRow("missing") << -1 << true << "No flash data loaded!";
    }

    void unusableFile()
    {
        QFETCH(int, size);
        QFETCH(bool, marker);
        QFETCH(QString, message);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        if (size < 0) {
            Rig.ChosenFile = Rig.Dir.filePath(QStringLiteral("missing.bin"));
        } else {
            // Built here and not by WriteFirmware, which leaves Size and Marker at their defaults.
            // File closes at the end of this block, so the bytes are flushed before the upload
            // reads them.
            FirmwareImage Firmware;
            Firmware.Size = size;
            Firmware.Marker = marker;
            const QByteArray Bytes = Firmware.Build();
            Rig.ChosenFile = Rig.Dir.filePath(QStringLiteral("unusable.bin"));
            QFile File(Rig.ChosenFile);
            QVERIFY(File.open(QIODevice::WriteOnly));
            QCOMPARE(File.write(Bytes), qint64(size));
        }
        QVERIFY(Rig.Enable());
        Form.cmdUploadFlash->click();
        QCOMPARE(Rig.Messages.Messages, QStringList({message}));
        QVERIFY(Rig.TcpSim.commands().isEmpty());
        // The refusal comes before any command, so the link stays open and the actions stay
        // enabled; compare uploadFails, where the link is closed.
        QCOMPARE(Look(Form), Ready);
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
        QVERIFY(Form.ArdentrixDock1->FlashFileName.isEmpty());
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version"));

        // The next click asks again, and a good file goes through.
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");
        Rig.Messages.Messages.clear();
        Form.cmdUploadFlash->click();
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 2);
        QCOMPARE(Rig.Messages.Messages, QStringList({"Flash Upload Completed"}));
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version: 7.11"));

        // A chosen file that goes bad later is refused the same way.
        QVERIFY(QFile::remove(Rig.ChosenFile));
        // The finished upload closed the link but left the file remembered, so the next click goes
        // to a path that no longer exists. It is refused, and the label falls back to "Version".
        QVERIFY(Rig.Enable());
        Rig.Messages.Messages.clear();
        Form.cmdUploadFlash->click();
        QCOMPARE(Rig.Messages.Messages, QStringList({"No flash data loaded!"}));
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version"));
        QCOMPARE(Look(Form), Ready);
    }

    // With no file chosen and no dialog to choose one ("Enable Dock" unticked
    // while the link is open), nothing goes to the dock: it would be left in
    // its boot kernel with nothing to write.
    void uploadWithoutAFile()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");
        QVERIFY(Rig.Enable());
        {
            // Unticking closes the link through the box's signal. With signals blocked the tick
            // goes and the link stays open; the block ends with the scope, so the later steps run
            // with signals as usual.
            const QSignalBlocker LinkStaysOpen(Form.chkEnableDock);
            Form.chkEnableDock->setChecked(false);
        }

        Form.cmdUploadFlash->click();
        SettleFor(50);
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 0);
        QVERIFY(Rig.TcpSim.commands().isEmpty());
        QVERIFY(!MemoLines(Form).contains(QStringLiteral("Send #LDK")));
        QCOMPARE(Rig.Dock().bootState(), sim::SimulatedKv5Dock::BootState::Idle);
        QVERIFY(Rig.Messages.Messages.isEmpty());
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
        QVERIFY(Form.ArdentrixDock1->FlashFileName.isEmpty());
        // Like Ready but without the tick; the missing tick is what keeps the dialog from being
        // shown.
        const Controls Unchanged{true, true, false, true, true, true, QStringLiteral("Waiting")};
        QCOMPARE(Look(Form), Unchanged);
    }

    // A service button pressed while the upload streams the image (no command
    // outstanding) is ignored: a command slipped in between the upload's own
    // would reach a dock in its boot kernel.
    void serviceButtonDuringAnUpload_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("Set Time") << QStringLiteral("Button1");
        QTest::newRow("Test E-Mail") << QStringLiteral("Button2");
    }

    void serviceButtonDuringAnUpload()
    {
        QFETCH(QString, button);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        auto* Button = Form.findChild<QPushButton*>(button);
        QVERIFY(Button != nullptr);
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");
        QVERIFY(Rig.Enable());
        int Pressed = 0;
        bool Live = false;
        connect(Form.ArdentrixDock1, &TVeltronaKV5Dock::OnFlashProgress, this, [&](QObject*, int Total, int Remain) {
            // The kernel is reported with a total of its own, so a total of FlashFileSize marks
            // the image stage, and Remain < Total means that part of it has gone out. Counting
            // before the click keeps a progress report arriving during it from pressing again.
            if (Pressed == 0 && Total == TVeltronaKV5Dock::FlashFileSize && Remain < Total) {
                ++Pressed;
                // click() does nothing on a disabled button. Recording the state shows that the
                // press got as far as the button's handler and was ignored there.
                Live = Button->isEnabled();
                Button->click();
            }
        });

        Form.cmdUploadFlash->click();
        QCOMPARE(Pressed, 1);
        QVERIFY(Live);
        QCOMPARE(Rig.Messages.Messages, QStringList({"Flash Upload Completed"}));
        QCOMPARE(CommandCodes(Rig.TcpSim), QList<QByteArray>({"LDK", "PGR", "LKR", "ERS", "RST"}));
        QCOMPARE(Rig.Dock().imageSha256(), Sha256(Rig.Image));
        QCOMPARE(Look(Form), Idle);
    }

    // Cancelling the dialog leaves everything as it was.
    void dialogCancelled()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        Rig.ChosenFile.clear();
        Form.cmdUploadFlash->click();
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 1);
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Ready);
        QCOMPARE(Form.lblFlashVer->text(), QStringLiteral("Version"));
        QCOMPARE(Form.lblFlashDate->text(), QStringLiteral("Date"));
        QVERIFY(Form.ArdentrixDock1->FlashFileName.isEmpty());
        QVERIFY(Rig.TcpSim.commands().isEmpty());
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    void uploadFails_data()
    {
        // A refused kernel gives one message; a refused erase gives the specific message and then
        // the general one. The commands show where the upload stopped.
        QTest::addColumn<QByteArray>("refused");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::newRow("kernel load refused")
            << QByteArray("LDK") << QStringList{"Failed to Load Kernel!"} << QList<QByteArray>{"LDK"};
        QTest::newRow("erase refused") << QByteArray("ERS")
                                       << QStringList{"Failed to erase flash!", "Flash Upload Failed!"}
                                       << QList<QByteArray>{"LDK", "PGR", "LKR", "ERS"};
    }

    // A failed upload closes the link all the same.
    void uploadFails()
    {
        QFETCH(QByteArray, refused);
        QFETCH(QStringList, messages);
        QFETCH(QList<QByteArray>, commands);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");
        Rig.TcpSim.setReply(refused, Reply::nak());
        QVERIFY(Rig.Enable());
        Form.cmdUploadFlash->click();
        QCOMPARE(Rig.Messages.Messages, messages);
        QCOMPARE(Rig.TcpSim.commands(), commands);
        QCOMPARE(Look(Form), Idle);
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QTRY_VERIFY(!Rig.TcpSim.isConnected(Channel::Control));
        QCOMPARE(Form.gauFlashProgress->value(), 0);
    }

    // A dock that is not the simulated one gets no stand-in kernel: the
    // upload stops before anything is sent, and the window stays as it was.
    void noKernelForARealDock()
    {
        if (!kv5::BuiltInKernelsAreStandIns())
            QSKIP("this build carries the dock maker's kernels");
        // A bus that looks like the real driver to the kernel rule.
        struct RealLookingBus : kv5usb::VirtualUsbBus {
            // The kernel rule takes this bus for real hardware, although a simulated dock is
            // behind it.
            bool IsSimulated(const QByteArray&) const override { return false; }
        };
        // A kernel folder named in the tester's environment might supply kernels and let the
        // upload go on.
        qunsetenv(KernelImages::FolderVariable);
        // WindowRig holds a plain VirtualUsbBus, so bus, driver, simulator, recorder and form are
        // put together here, the form after the others so that it is destroyed before them.
        RealLookingBus Bus;
        UsbDriverScope Driver(&Bus);
        sim::VirtualBusDockSimulator Sim(Bus, UsbDockPath);
        QVERIFY(Sim.plug());
        WindowMessages Messages;
        TKV5FlashUtilForm Form;
        Form.ArdentrixDock1->SetTimerInterval(2000);
        QString Chosen = QDir::temp().filePath(QStringLiteral("never-read.bin"));
        Form.OpenDialog1->Chooser = [&Chosen](const TOpenDialog&) { return Chosen; };
        Form.chkEnableDock->click();
        QVERIFY(Form.ArdentrixDock1->IsEnabled());

        Form.cmdUploadFlash->click();
        QCOMPARE(Messages.Messages, QStringList({KernelImages::NoKernelMessage()}));
        QCOMPARE(Sim.dock().bootState(), sim::SimulatedKv5Dock::BootState::Idle);
        QVERIFY(!MemoLines(Form).contains(QStringLiteral("Send #LDK")));
        // Not even a file is asked for: the kernel check comes before the dialog.
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 0);
        QCOMPARE(Look(Form), Ready);
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
    }

    // --- Dock Flash Info ------------------------------------------------------------

    void flashInfo_data()
    {
        // Here the remainder is not padded, unlike in the upload labels: 1205 is 12 and 5, shown
        // as 12.5, and 300 is shown as 3.0.
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("message");
        QTest::newRow("1205") << 1205 << "Current dock flash version is 12.5 , Nov 30 2026";
        QTest::newRow("300") << 300 << "Current dock flash version is 3.0 , Nov 30 2026";
        QTest::newRow("711") << 711 << "Current dock flash version is 7.11 , Nov 30 2026";
    }

    void flashInfo()
    {
        QFETCH(int, version);
        QFETCH(QString, message);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.Dock().setConfiguration(ConfigurationWithVersion(static_cast<std::uint16_t>(version)));
        Rig.Dock().setFirmwareDate("Nov 30 2026");
        QVERIFY(Rig.Enable());
        Form.cmdGetFlashInfo->click();
        QCOMPARE(Rig.Messages.Messages, QStringList({message}));
        QCOMPARE(Rig.TcpSim.commands(), QList<QByteArray>({"REE", "GFD"}));
        QCOMPARE(Look(Form), Ready);
    }

    // A dock that does not answer is not reported with an earlier reading.
    void flashInfoWithoutAnAnswer_data()
    {
        QTest::addColumn<QByteArray>("refused");
        QTest::newRow("configuration") << QByteArray("REE");
        QTest::newRow("date") << QByteArray("GFD");
    }

    void flashInfoWithoutAnAnswer()
    {
        QFETCH(QByteArray, refused);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.Dock().setConfiguration(ConfigurationWithVersion(711));
        QVERIFY(Rig.Enable());
        // The first reading succeeds and fills the component, so there is an earlier result that
        // the refused second one could show by mistake.
        Form.cmdGetFlashInfo->click();
        QCOMPARE(Rig.Messages.Messages.size(), 1);
        Rig.Messages.Messages.clear();

        Rig.TcpSim.setReply(refused, Reply::nak());
        Form.cmdGetFlashInfo->click();
        QCOMPARE(Rig.Messages.Messages, QStringList({"Failed to read the dock flash information!"}));
    }

    // A click on a dock action while another one (or the same one) waits for
    // a dock that answers late is ignored: the first action ends as it would
    // alone, with its own message only, and nothing else is sent.
    void secondClickWhileAnActionWaits_data()
    {
        // first and second are object names. Codes and messages are those of the first action
        // alone: whatever the second one added would make the lists differ.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QByteArray>("late");        // answered late; the second click comes meanwhile
        QTest::addColumn<QByteArray>("lateAnswer");  // its acknowledgement's payload
        QTest::addColumn<QList<QByteArray>>("codes");
        QTest::addColumn<QStringList>("messages");
        const QString Info = QStringLiteral("Current dock flash version is 7.11 , Nov 30 2026");
        const QString Cleared = QStringLiteral("EEProm Cleared!");
        QTest::newRow("Dock Flash Info twice") << "cmdGetFlashInfo"
                                               << "cmdGetFlashInfo" << QByteArray("GFD") << QByteArray("Nov 30 2026")
                                               << QList<QByteArray>{"REE", "GFD"} << QStringList{Info};
        QTest::newRow("Dock Flash Info during Clear EEProm") << "cmdClearEeprom"
                                                             << "cmdGetFlashInfo" << QByteArray("WEE") << QByteArray()
                                                             << QList<QByteArray>{"REE", "WEE"} << QStringList{Cleared};
        QTest::newRow("Clear EEProm twice") << "cmdClearEeprom"
                                            << "cmdClearEeprom" << QByteArray("WEE") << QByteArray()
                                            << QList<QByteArray>{"REE", "WEE"} << QStringList{Cleared};
        QTest::newRow("Upload Flash during Dock Flash Info")
            << "cmdGetFlashInfo"
            << "cmdUploadFlash" << QByteArray("GFD") << QByteArray("Nov 30 2026") << QList<QByteArray>{"REE", "GFD"}
            << QStringList{Info};
        QTest::newRow("Test E-Mail during Dock Flash Info")
            << "cmdGetFlashInfo"
            << "Button2" << QByteArray("GFD") << QByteArray("Nov 30 2026") << QList<QByteArray>{"REE", "GFD"}
            << QStringList{Info};
    }

    void secondClickWhileAnActionWaits()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QByteArray, late);
        QFETCH(QByteArray, lateAnswer);
        QFETCH(QList<QByteArray>, codes);
        QFETCH(QStringList, messages);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        auto* First = Form.findChild<QPushButton*>(first);
        auto* Second = Form.findChild<QPushButton*>(second);
        QVERIFY(First != nullptr && Second != nullptr);
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");
        Rig.Dock().setConfiguration(ConfigurationWithVersion(711));
        Rig.Dock().setFirmwareDate("Nov 30 2026");
        // The delay keeps the first action waiting in its event loop for 300 ms, time enough for
        // the second click.
        Rig.TcpSim.setReply(late, Reply::ack(lateAnswer).delayedBy(300));
        QVERIFY(Rig.Enable());

        bool SecondClicked = false;
        // The click is posted with a zero timer, so it comes from the event loop in which the
        // first action waits and not from within the simulator's signal. SecondClicked keeps it to
        // one click and also shows that the button was enabled, as a disabled one would ignore
        // click().
        connect(&Rig.TcpSim, &sim::DockSimulator::commandReceived, this, [&](const QByteArray& Command) {
            if (Command.startsWith(late) && !SecondClicked)
                QTimer::singleShot(0, Second, [&] {
                    SecondClicked = Second->isEnabled();
                    Second->click();
                });
        });

        First->click();
        QVERIFY(SecondClicked);
        SettleFor(50);
        QCOMPARE(Rig.Messages.Messages, messages);
        QCOMPARE(CommandCodes(Rig.TcpSim), codes);
        QCOMPARE(Form.OpenDialog1->ExecuteCount, 0);
        QVERIFY(Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Look(Form), Ready);

        // Once the first has ended, the second works again.
        Rig.Messages.Messages.clear();
        Rig.TcpSim.clearRecords();
        // Takes the delayed answer back, so that the second action runs against the dock's normal
        // replies.
        Rig.TcpSim.clearReplies();
        Second->click();
        QVERIFY(!CommandCodes(Rig.TcpSim).isEmpty());
    }

    // --- Clear EEProm -----------------------------------------------------------------

    void clearEeprom()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QByteArray Memory = ConfigurationWithVersion(711);
        // Bytes 10 to 19 get 0xAA to 0xB3, so none is zero before the command and clearing them
        // shows.
        for (int I = 10; I < 20; ++I)
            Memory[I] = static_cast<char>(0xA0 + I);
        Rig.Dock().setConfiguration(Memory);
        QVERIFY(Rig.Enable());
        Form.cmdClearEeprom->click();

        QCOMPARE(Rig.Messages.Messages, QStringList({"EEProm Cleared!"}));
        QCOMPARE(Rig.Dock().writeCount(), 1);
        const QList<QByteArray> Commands = Rig.TcpSim.commands();
        QCOMPARE(Commands.size(), 2);
        QCOMPARE(Commands[0], QByteArray("REE"));
        // The payload behind the three-letter code is the whole memory: 504 bytes with bytes 10 to
        // 19 zeroed. The ten bytes before them, with the version word at 8 and 9, have to go back
        // unchanged.
        const QByteArray Written = Commands[1].mid(3);
        QCOMPARE(Commands[1].left(3), QByteArray("WEE"));
        QCOMPARE(Written.size(), 504);
        QCOMPARE(Written.mid(10, 10), QByteArray(10, '\0'));
        QCOMPARE(Written.left(10), Memory.left(10));
        QCOMPARE(Rig.Dock().configuration().mid(10, 10), QByteArray(10, '\0'));
        QCOMPARE(Look(Form), Ready);
    }

    void clearEepromFails_data()
    {
        // The write carries the memory that was read, so without a successful read there is
        // nothing to send.
        QTest::addColumn<QByteArray>("refused");
        QTest::addColumn<QList<QByteArray>>("codes");
        QTest::newRow("read refused") << QByteArray("REE") << QList<QByteArray>{"REE"};
        QTest::newRow("write refused") << QByteArray("WEE") << QList<QByteArray>{"REE", "WEE"};
    }

    // A failed read sends no write; neither failure shows a message.
    void clearEepromFails()
    {
        QFETCH(QByteArray, refused);
        QFETCH(QList<QByteArray>, codes);
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.TcpSim.setReply(refused, Reply::nak());
        QVERIFY(Rig.Enable());
        Form.cmdClearEeprom->click();
        QList<QByteArray> Seen;
        for (const QByteArray& Command : Rig.TcpSim.commands())
            Seen << Command.left(3);
        QCOMPARE(Seen, codes);
        QCOMPARE(Rig.Dock().writeCount(), 0);
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    // --- service buttons ------------------------------------------------------------------

    // "Set Time" sends the computer's local date and time.
    void setTime()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        // The time is taken before and after the click, as the clock moves on while the command
        // runs.
        const QDateTime Before = QDateTime::currentDateTime();
        Form.Button1->click();
        const QDateTime After = QDateTime::currentDateTime();
        const QByteArray Clock = Rig.Dock().clock();
        QCOMPARE(Clock.size(), 7);
        QCOMPARE(Rig.TcpSim.commands(), QList<QByteArray>({"STC" + Clock}));
        auto At = [&Clock](int I) { return static_cast<int>(static_cast<std::uint8_t>(Clock[I])); };
        // The bytes are second, minute, hour, day, month, then one that is not looked at here, and
        // the year counted from 2000.
        const QDateTime Sent(QDate(2000 + At(6), At(4), At(3)), QTime(At(2), At(1), At(0)));
        // The command carries whole seconds: for a click at 10:00:00.900 it says 10:00:00, which
        // is earlier than Before. One second of slack allows for that.
        QVERIFY2(Sent >= Before.addSecs(-1) && Sent <= After.addSecs(1), qPrintable(Sent.toString()));
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }

    void testEmail()
    {
        WindowRig Rig;
        TKV5FlashUtilForm& Form = *Rig.Form;
        QVERIFY(Rig.Enable());
        Form.Button2->click();
        QCOMPARE(Rig.TcpSim.commands(), QList<QByteArray>({"TEM"}));
        // Refused: still no message of the window's own.
        Rig.TcpSim.setReply("TEM", Reply::nak());
        Form.Button2->click();
        QVERIFY(Rig.Messages.Messages.isEmpty());
    }
};

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
