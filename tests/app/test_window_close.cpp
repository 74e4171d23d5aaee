// Closing the main window in the middle of an upload ends the program: the
// event loop returns soon after, the link is closed, no message box appears
// once the window is gone, and the window is destroyed without a fault.

#include "WindowRig.h"

#include "app/WindowMessageSink.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(WindowRig::Link)

namespace {

// Keeps what a sink is given.
struct Recorder : platform::MessageSink {
    void Show(const QString&, const QString& text) override { Texts << text; }
    QStringList Texts;
};

}  // namespace

class WindowCloseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void closeDuringUpload_data()
    {
        QTest::addColumn<WindowRig::Link>("link");
        QTest::addColumn<int>("total");
        QTest::newRow("tcp, writing the flash") << WindowRig::Link::Tcp << 131072;
        QTest::newRow("usb, writing the flash") << WindowRig::Link::Usb << 131072;
        QTest::newRow("tcp, loading the kernel") << WindowRig::Link::Tcp << 2304;
        QTest::newRow("usb, loading the kernel") << WindowRig::Link::Usb << 4096;
    }

    void closeDuringUpload()
    {
        KV5_SKIP_SHOWN_WINDOW_UNDER_TSAN();
        QFETCH(WindowRig::Link, link);
        QFETCH(int, total);
        WindowRig Rig(link);
        TKV5FlashUtilForm& Form = *Rig.Form;
        Rig.ChosenFile = Rig.WriteFirmware(711, "Dec 14 2026");

        // The program's own sink: boxes while the window is open, standard
        // error once it has been closed.
        Recorder Shown;
        Recorder AfterClose;
        WindowMessageSink Sink(&Form, Shown, AfterClose);
        platform::InstallMessageSink(&Sink);

        Form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&Form));
        QVERIFY(Rig.Enable());

        bool Closed = false;
        bool UploadReturned = false;
        connect(Form.ArdentrixDock1, &TVeltronaKV5Dock::OnFlashProgress, this, [&](QObject*, int Total, int Remain) {
            if (!Closed && Total == total && Remain < Total) {
                Closed = true;
                Form.close();
            }
        });
        QTimer::singleShot(0, &Form, [&] {
            Form.cmdUploadFlash->click();
            UploadReturned = true;
        });
        // Should the program not end, the test ends it (and fails).
        QTimer Guard;
        Guard.setSingleShot(true);
        connect(&Guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        Guard.start(60000);

        QElapsedTimer Clock;
        Clock.start();
        const int Result = QApplication::exec();
        Guard.stop();
        qInfo("the event loop returned %lld ms after the upload started", static_cast<long long>(Clock.elapsed()));

        QCOMPARE(Result, 0);
        QVERIFY(Closed);
        QVERIFY(UploadReturned);
        QVERIFY(!Form.isVisible());
        QVERIFY(!Form.ArdentrixDock1->IsEnabled());
        QCOMPARE(Rig.Dock().resetCount(), 0);
        QVERIFY(Shown.Texts.isEmpty());
        QVERIFY(!AfterClose.Texts.isEmpty());  // the cut-short upload did report, out of sight
        QVERIFY(Sink.WindowClosed());

        platform::InstallMessageSink(&Rig.Messages);
        Rig.Form.reset();  // the window goes while the docks are still there
    }
};

QTEST_MAIN(WindowCloseTest)
#include "test_window_close.moc"
