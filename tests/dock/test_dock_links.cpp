// The component's link: chosen by SetUSBDevice, and what a link that is down
// does with a command.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Timer.h"
#include "testing/RecordingMessageSink.h"
#include "usb/TUSBDevice.h"

#include <QTest>

#include <memory>

namespace {

// What the component reports through its events and the message sink.
struct Reports {
    // Both connections have Context as their receiver, so they end with this object and cannot
    // write into lists that are gone.
    explicit Reports(TVeltronaKV5Dock& Dock)
    {
        QObject::connect(&Dock, &TVeltronaKV5Dock::OnTCPError, &Context,
                         [this](QObject*, int Channel, int Error, const QString& Description) {
                             // The description is filled in last, so a % followed by a digit in
                             // its text is not taken for a placeholder.
                             Errors << QStringLiteral("%1 %2 %3").arg(Channel).arg(Error).arg(Description);
                         });
        QObject::connect(&Dock, &TVeltronaKV5Dock::OnDebugSndControlData, &Context,
                         [this](QObject*, const QByteArray& Data) { Sent << Data; });
    }

    QObject Context;
    QStringList Errors;
    QList<QByteArray> Sent;
    platform::RecordingMessageSink Messages;
};

const QString NotConnected = QStringLiteral("0 10057 Socket is not connected");

}  // namespace

// Sends commands over links that are not up and checks where the refusal is reported: through
// OnTCPError on Ethernet, through the message sink on USB. The wording therefore also tells which
// link the component is using, and the last two tests rely on that after a device has been
// destroyed.
class TestDockLinks : public QObject {
    Q_OBJECT

private slots:
    void commandOnALinkThatIsDown_data();
    void commandOnALinkThatIsDown();
    void deviceThatGoesAwayLeavesEthernet();
    void onlyTheLinkedDeviceGoingAwayCounts();
};

void TestDockLinks::commandOnALinkThatIsDown_data()
{
    QTest::addColumn<bool>("usb");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("ethernet: the connection refuses it") << false << QStringList{NotConnected} << QStringList{};
    QTest::newRow("usb: the component says so")
        << true << QStringList{} << QStringList{"Send Error, Dock not Enabled!"};
}

// A command the link refuses is failed at once, on either link: it is never
// left outstanding, so the next command is still sent.
void TestDockLinks::commandOnALinkThatIsDown()
{
    QFETCH(bool, usb);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, messages);

    // Declared before the dock, so it is destroyed after it and stays linked for the whole test.
    TUSBDevice device;
    TVeltronaKV5Dock dock;
    if (usb)
        dock.SetUSBDevice(&device);
    Reports reports(dock);
    QVERIFY(!dock.IsEnabled());

    dock.SendControlData("TEM");

    // The status is already failed when the call returns; no timeout has to pass first.
    QCOMPARE(dock.CommandStatus, csFailed);
    QCOMPARE(reports.Errors, errors);
    QCOMPARE(reports.Messages.Messages(), messages);

    QVERIFY(!dock.ExecuteCommand("GFD"));
    // Data is reported as sent before the link refuses it, so both commands appear. GFD would be
    // missing if TEM still counted as outstanding.
    QCOMPARE(reports.Sent, (QList<QByteArray>{"TEM", "GFD"}));
    QCOMPARE(dock.CommandStatus, csFailed);
    QVERIFY(!dock.CommandTimer->Enabled());
    QCOMPARE(dock.GetLastCommand(), QByteArray("GFD"));
}

// A linked device that is destroyed leaves the component in Ethernet mode.
void TestDockLinks::deviceThatGoesAwayLeavesEthernet()
{
    TVeltronaKV5Dock dock;
    // Held by pointer so that the test can destroy the device while the dock lives on.
    auto device = std::make_unique<TUSBDevice>();
    dock.SetUSBDevice(device.get());
    QCOMPARE(dock.USBDevice(), device.get());
    Reports reports(dock);

    device.reset();

    QCOMPARE(dock.USBDevice(), nullptr);
    QVERIFY(!dock.IsEnabled());
    QCOMPARE(dock.UserDataBufferCount(), 0);
    dock.SendControlData("TEM");
    // The Ethernet error, with no USB message beside it, shows that the component really changed
    // its link and did not just clear the pointer.
    QCOMPARE(reports.Errors, QStringList{NotConnected});
    QVERIFY(reports.Messages.Messages().isEmpty());
}

void TestDockLinks::onlyTheLinkedDeviceGoingAwayCounts()
{
    TVeltronaKV5Dock dock;
    TUSBDevice linked;
    auto earlier = std::make_unique<TUSBDevice>();
    dock.SetUSBDevice(earlier.get());
    dock.SetUSBDevice(&linked);
    Reports reports(dock);

    // This device was replaced as the link before it is destroyed, so its end must not touch the
    // link to the current one.
    earlier.reset();

    QCOMPARE(dock.USBDevice(), &linked);
    dock.SendControlData("TEM");
    QVERIFY(reports.Errors.isEmpty());
    // The USB message shows that the component has not fallen back to Ethernet.
    QCOMPARE(reports.Messages.Messages(), QStringList{"Send Error, Dock not Enabled!"});
}

QTEST_GUILESS_MAIN(TestDockLinks)
#include "test_dock_links.moc"
