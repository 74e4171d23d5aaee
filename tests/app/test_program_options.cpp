// The program's own options, seen from outside: KV5FlashUpload is started
// (offscreen, no USB backend) with a home and a working folder of its own, and
// what it keeps in its settings file is read back.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString KernelFolderKey = QStringLiteral("KernelFolder");
const QString Earlier = QStringLiteral("/kept/from/an/earlier/run");

// The settings file of a program whose XDG_CONFIG_HOME is Config.
QString SettingsFile(const QString& Config)
{
    return QDir(Config).filePath(QStringLiteral("KV5/KV5FlashUpload.conf"));
}

QVariant KeptKernelFolder(const QString& Config)
{
    return QSettings(SettingsFile(Config), QSettings::IniFormat).value(KernelFolderKey);
}

}  // namespace

class ProgramOptionsTest : public QObject {
    Q_OBJECT

private slots:
    // --kernel-dir is kept as a full path, so that a later run started from
    // another folder finds the same kernels; an empty one forgets the kept folder.
    void kernelDirIsKeptAsAFullPath_data()
    {
        QTest::addColumn<QString>("named");     // as typed; "<start>" is the folder the program starts in
        QTest::addColumn<QString>("expected");  // "<start>" likewise; empty: none kept
        QTest::newRow("relative") << "kernels"
                                  << "<start>/kernels";
        QTest::newRow("dot") << "."
                             << "<start>";
        QTest::newRow("up and down") << "../shared/kernels"
                                     << "<start>/../shared/kernels";
        QTest::newRow("absolute") << "/opt/kv5/kernels"
                                  << "/opt/kv5/kernels";
        QTest::newRow("empty") << ""
                               << "";
    }

    void kernelDirIsKeptAsAFullPath()
    {
        QFETCH(QString, named);
        QFETCH(QString, expected);
        QTemporaryDir Home;
        QVERIFY(Home.isValid());
        const QDir Root(Home.path());
        QVERIFY(Root.mkpath(QStringLiteral("start")));
        const QString Start = Root.filePath(QStringLiteral("start"));
        const QString Config = Root.filePath(QStringLiteral("config"));
        {
            QSettings Seed(SettingsFile(Config), QSettings::IniFormat);
            Seed.setValue(KernelFolderKey, Earlier);
        }
        expected.replace(QStringLiteral("<start>"), Start);

        QProcess Program;
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert(QStringLiteral("HOME"), Home.path());
        Env.insert(QStringLiteral("XDG_CONFIG_HOME"), Config);
        Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        Env.remove(QStringLiteral("KV5_KERNEL_DIR"));
        Program.setProcessEnvironment(Env);
        Program.setWorkingDirectory(Start);
        Program.setProcessChannelMode(QProcess::MergedChannels);
        Program.start(QStringLiteral(KV5_PROGRAM_PATH),
                      {QStringLiteral("--usb-backend"), QStringLiteral("none"), QStringLiteral("--kernel-dir"), named});
        QVERIFY2(Program.waitForStarted(), qPrintable(Program.errorString()));

        // The setting is written at start, before the window opens; the window
        // then stays until it is closed, so the program is ended here.
        QElapsedTimer Clock;
        Clock.start();
        QVariant Kept = KeptKernelFolder(Config);
        while (Kept.toString() == Earlier && Clock.elapsed() < 30000 && Program.state() == QProcess::Running) {
            QTest::qWait(50);
            Kept = KeptKernelFolder(Config);
        }
        Program.terminate();
        if (!Program.waitForFinished(10000)) {
            Program.kill();
            Program.waitForFinished(10000);
        }
        QVERIFY2(Kept.toString() != Earlier, Program.readAll().constData());

        const QString Stored = Kept.toString();
        if (expected.isEmpty()) {
            QVERIFY2(Stored.isEmpty(), qPrintable(Stored));
        } else {
            QVERIFY2(QDir::isAbsolutePath(Stored), qPrintable(Stored));
            QCOMPARE(QDir::cleanPath(Stored), QDir::cleanPath(expected));
        }
    }
};

QTEST_GUILESS_MAIN(ProgramOptionsTest)
#include "test_program_options.moc"
