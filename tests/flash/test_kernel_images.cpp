// The boot kernel for a link: the dock maker's images built in, a kernel
// folder named by the setting or the environment, a folder that is wrong, and
// the stand-in images, which reach the simulated dock only. The simulated dock
// is recognised by its loopback addresses or its simulated USB bus; the
// decisions are tested on their own, and a whole kernel load on both links,
// also to a USB dock that does not look simulated (nothing may reach it).

#include "dock/KernelImages.h"
#include "dock/TVeltronaKV5Dock.h"
#include "platform/Pacing.h"
#include "resources/KernelBuild.h"
#include "testing/LinkRig.h"
#include "testing/RecordingMessageSink.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBDevice.h"
#include "usb/UsbBackendChoice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Byte K is Seed + 7K, cut to 8 bits: for 'U' (85) the image starts 85, 92, 99, and byte 25 wraps
// from 260 to 4. Two images with different seeds differ at every position by the same amount, so a
// mixed-up or shifted image can't pass a comparison.
QByteArray Pattern(char Seed)
{
    QByteArray Image(KernelImages::KernelSize, '\0');
    for (int K = 0; K < Image.size(); ++K)
        Image[K] = static_cast<char>(Seed + K * 7);
    return Image;
}

QByteArray StandIn(const char* Link)
{
    QByteArray Image = Pattern('s');
    const QByteArray Label = QByteArray("KV5 STAND-IN KERNEL (") + Link + ") - NOT A DOCK KERNEL\n";
    // As many bytes are replaced as the label is long, so the image keeps the full kernel size and
    // can't be refused for its length instead of its label.
    Image.replace(0, Label.size(), Label);
    return Image;
}

// Reads the image the build put into the program, for comparison with what KernelImages hands out.
// A missing resource ends the run, since an empty result could otherwise be taken for a kernel.
QByteArray Resource(const char* Name)
{
    QFile File(QStringLiteral(":/kernels/") + QLatin1String(Name));
    if (!File.open(QIODevice::ReadOnly))
        qFatal("no kernel resource %s", Name);
    return File.readAll();
}

// Capital letters seed the built-in images and small letters the folder's, U for USB and T for
// Ethernet. From the image alone a case can tell both where it came from and which link it belongs
// to.
const QByteArray RealUsb = Pattern('U');
const QByteArray RealTcp = Pattern('T');
const QByteArray FolderUsb = Pattern('u');
const QByteArray FolderTcp = Pattern('t');

const QString NamedBySetting = QStringLiteral("the kernel folder setting");
const QString NamedByEnvironment = QStringLiteral("the environment variable KV5_KERNEL_DIR");

// The messages, word for word.
QString FolderMissing(const QString& Folder, const QString& NamedBy)
{
    // The arguments go in through one arg() call, so a percent sign in a folder name isn't taken
    // for the next placeholder. "%F" and "%P", which the table passes as paths, pass through
    // untouched for the same reason.
    return QStringLiteral("No boot kernel for this dock: the kernel folder \"%1\" (named by %2) does not exist. Put "
                          "the dock maker's kernel files KERNEL and KV5TCPKERNEL, 4,096 bytes each, there, or name "
                          "another folder. Nothing was sent to the dock.")
        .arg(Folder, NamedBy);
}

QString FileMissing(const QString& Folder, const QString& NamedBy, const QString& Name)
{
    return QStringLiteral("No boot kernel for this dock: the kernel folder \"%1\" (named by %2) holds no file %3. Put "
                          "the dock maker's kernel file %3 (4,096 bytes) there. Nothing was sent to the dock.")
        .arg(Folder, NamedBy, Name);
}

QString WrongSize(const QString& Path, const QString& Bytes, const QString& Name)
{
    return QStringLiteral("No boot kernel for this dock: \"%1\" holds %2 bytes, but a boot kernel is exactly 4,096 "
                          "bytes. Put the dock maker's kernel file %3 there. Nothing was sent to the dock.")
        .arg(Path, Bytes, Name);
}

QString NotAFile(const QString& Path, const QString& Name)
{
    return QStringLiteral("No boot kernel for this dock: \"%1\" is not a file. Put the dock maker's kernel file %2 "
                          "(4,096 bytes) there. Nothing was sent to the dock.")
        .arg(Path, Name);
}

QString StandInInFolder(const QString& Path, const QString& Name)
{
    return QStringLiteral("No boot kernel for this dock: \"%1\" is a stand-in kernel, which is only for the simulated "
                          "dock. Put the dock maker's kernel file %2 in the kernel folder. Nothing was sent to the "
                          "dock.")
        .arg(Path, Name);
}

const QString NoKernel =
    QStringLiteral("No boot kernel for this dock: this program carries only stand-in kernels, which are for the "
                   "simulated dock. Put the dock maker's kernel files KERNEL (USB) and KV5TCPKERNEL (Ethernet), "
                   "4,096 bytes each, in a folder and name that folder in the kernel folder setting or in the "
                   "environment variable KV5_KERNEL_DIR, then start the upload again. Nothing was sent to the dock.");

// What the link's file in the kernel folder is.
enum FileKind { NoFolder, FolderAbsent, FileAbsent, FileWithBytes, FileIsDirectory, FileIsFifo };

// A driver that reaches the simulated dock's bus but does not say that it
// simulates: to the program, a real dock. When it goes, it closes the dock's
// link (no polling thread may still be inside it) and puts the bus back.
class RealLookingDriver : public kv5usb::UsbDriver {
public:
    explicit RealLookingDriver(kv5usb::VirtualUsbBus& Bus, TVeltronaKV5Dock* Dock = nullptr)
        : FBus(Bus)
        , FDock(Dock)
    {
        // The driver takes over on construction, so it must exist before the link is opened if the
        // dock is to go through it.
        kv5usb::UseUsbDriver(this);
    }
    ~RealLookingDriver() override
    {
        if (FDock != nullptr)
            FDock->EnableDock(false);
        // The bus given to the constructor is installed again, not whichever driver was there
        // before, so this class is meant for use while that bus is the current driver.
        kv5usb::UseUsbDriver(&FBus);
    }
    // A copy would run the destructor a second time, closing the dock's link and switching the
    // driver while the first object is still in use.
    RealLookingDriver(const RealLookingDriver&) = delete;
    RealLookingDriver& operator=(const RealLookingDriver&) = delete;

    // This call and the ones below go to the bus unchanged, so the simulated dock answers as usual
    // and the bus still records what is written. The driver differs from the bus only in how it
    // looks to the program.
    bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) override
    {
        return FBus.ListInterfaces(Guid, Paths);
    }
    InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                 std::uint32_t Size, std::uint32_t& Returned) override
    {
        return FBus.ReadDescriptorSet(DevicePath, Code, Buffer, Size, Returned);
    }
    Handle OpenPipe(const QByteArray& Path) override { return FBus.OpenPipe(Path); }
    bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override
    {
        return FBus.ReadPipe(Pipe, Data, Length, Read);
    }
    bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override
    {
        return FBus.WritePipe(Pipe, Data, Length, Written);
    }
    bool ClosePipe(Handle Pipe) override { return FBus.ClosePipe(Pipe); }

private:
    kv5usb::VirtualUsbBus& FBus;
    // Not owned, and null when a test opens no link. Both the dock and the bus must outlive this
    // object, because the destructor uses them.
    TVeltronaKV5Dock* FDock;
};

}  // namespace

class KernelImagesTest : public QObject {
    Q_OBJECT

    // A kernel folder holding both files.
    QString GoodFolder(const QByteArray& Usb = FolderUsb, const QByteArray& Tcp = FolderTcp)
    {
        // The counter gives each call a new folder name, so a file that one case removes or
        // changes can't turn up in another.
        const QString Folder = FDir.filePath(QStringLiteral("good%1").arg(++FNext));
        QDir().mkpath(Folder);
        Write(Folder + QStringLiteral("/KERNEL"), Usb);
        Write(Folder + QStringLiteral("/KV5TCPKERNEL"), Tcp);
        return Folder;
    }

    static void Write(const QString& Path, const QByteArray& Bytes)
    {
        QFile File(Path);
        if (!File.open(QIODevice::WriteOnly) || File.write(Bytes) != Bytes.size())
            qFatal("cannot write %s", qPrintable(Path));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(FDir.isValid());
        // Waits run at a fiftieth of their length to keep the kernel loads short. The scale holds
        // for the whole process, which is why cleanupTestCase() sets it back to 1.0.
        platform::SetPacingScale(0.02);
    }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }
    // Nothing of the developer's own environment reaches the cases.
    void init()
    {
        // QTest calls init() before each test function and each data row. Both sources of a folder
        // are cleared, since either one would take the place of the built-in images.
        qunsetenv(KernelImages::FolderVariable);
        KernelImages::SetFolderSetting(QString());
    }
    // Clearing again afterwards also covers a test that failed halfway, before it could reset the
    // setting or the variable itself.
    void cleanup() { init(); }

    // A row reads in three parts: what is built in and what lies in the folder, then which dock
    // asks, then the expected source, image and message. The two enums travel as int, so they need
    // no meta-type declaration.
    void resolve_data()
    {
        QTest::addColumn<bool>("builtInStandIns");
        QTest::addColumn<QByteArray>("builtInUsb");
        QTest::addColumn<QByteArray>("builtInTcp");
        QTest::addColumn<int>("fileKind");
        QTest::addColumn<QByteArray>("fileBytes");
        QTest::addColumn<bool>("usb");
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<int>("source");
        QTest::addColumn<QByteArray>("image");
        // The folder's name isn't known while the table is built, because resolve() picks it per
        // row, so messages carry these marks until then.
        QTest::addColumn<QString>("problem");  // %F folder, %P file path

        const QByteArray StandInUsb = StandIn("USB");
        const QByteArray StandInTcp = StandIn("TCP");
        const int BuiltIn = int(KernelSource::BuiltIn);
        const int Folder = int(KernelSource::Folder);
        const int Stand = int(KernelSource::StandIn);
        const int None = int(KernelSource::None);
        const QByteArray NoBytes;

        // The dock maker's images built in.
        QTest::newRow("built in, USB, real dock") << false << RealUsb << RealTcp << int(NoFolder) << NoBytes << true
                                                  << false << BuiltIn << RealUsb << QString();
        QTest::newRow("built in, Ethernet, real dock") << false << RealUsb << RealTcp << int(NoFolder) << NoBytes
                                                       << false << false << BuiltIn << RealTcp << QString();
        // Real images aren't kept from the simulated dock: it gets the same Ethernet image as a
        // real one.
        QTest::newRow("built in, simulated dock") << false << RealUsb << RealTcp << int(NoFolder) << NoBytes << false
                                                  << true << BuiltIn << RealTcp << QString();
        // Stand-ins: the simulated dock only.
        QTest::newRow("stand-ins, USB, real dock: none") << true << StandInUsb << StandInTcp << int(NoFolder) << NoBytes
                                                         << true << false << None << NoBytes << NoKernel;
        QTest::newRow("stand-ins, Ethernet, real dock: none")
            << true << StandInUsb << StandInTcp << int(NoFolder) << NoBytes << false << false << None << NoBytes
            << NoKernel;
        QTest::newRow("stand-ins, USB, simulated dock") << true << StandInUsb << StandInTcp << int(NoFolder) << NoBytes
                                                        << true << true << Stand << StandInUsb << QString();
        QTest::newRow("stand-ins, Ethernet, simulated dock")
            << true << StandInUsb << StandInTcp << int(NoFolder) << NoBytes << false << true << Stand << StandInTcp
            << QString();
        QTest::newRow("build says real, image is labelled a stand-in: none")
            << false << StandInUsb << StandInTcp << int(NoFolder) << NoBytes << true << false << None << NoBytes
            << NoKernel;
        // The kernel folder.
        QTest::newRow("folder, USB, real dock") << true << StandInUsb << StandInTcp << int(FileWithBytes) << FolderUsb
                                                << true << false << Folder << FolderUsb << QString();
        QTest::newRow("folder, Ethernet, real dock") << true << StandInUsb << StandInTcp << int(FileWithBytes)
                                                     << FolderTcp << false << false << Folder << FolderTcp << QString();
        QTest::newRow("folder before real built-in images")
            << false << RealUsb << RealTcp << int(FileWithBytes) << FolderUsb << true << false << Folder << FolderUsb
            << QString();
        QTest::newRow("folder, simulated dock") << true << StandInUsb << StandInTcp << int(FileWithBytes) << FolderUsb
                                                << true << true << Folder << FolderUsb << QString();
        // Real built-in images are at hand here and still go unused. A folder that was named but
        // can't be found ends in a message, so that a mistyped path doesn't quietly load a
        // different kernel.
        QTest::newRow("folder does not exist: no fallback")
            << false << RealUsb << RealTcp << int(FolderAbsent) << NoBytes << true << false << None << NoBytes
            << FolderMissing(QStringLiteral("%F"), NamedBySetting);
        // The check concerns the file of the link in use: an Ethernet dock misses KV5TCPKERNEL,
        // and the message names that file alone.
        QTest::newRow("folder lacks the file")
            << true << StandInUsb << StandInTcp << int(FileAbsent) << NoBytes << false << false << None << NoBytes
            << FileMissing(QStringLiteral("%F"), NamedBySetting, QStringLiteral("KV5TCPKERNEL"));
        QTest::newRow("4,095 bytes") << true << StandInUsb << StandInTcp << int(FileWithBytes) << FolderUsb.left(4095)
                                     << true << false << None << NoBytes
                                     << WrongSize(QStringLiteral("%P"), QStringLiteral("4,095"),
                                                  QStringLiteral("KERNEL"));
        // The dock is simulated in this row, which shows that the size rule has no exception for
        // it: 4,096 + 1 bytes are refused there too.
        QTest::newRow("4,097 bytes") << true << StandInUsb << StandInTcp << int(FileWithBytes) << FolderUsb + 'x'
                                     << true << true << None << NoBytes
                                     << WrongSize(QStringLiteral("%P"), QStringLiteral("4,097"),
                                                  QStringLiteral("KERNEL"));
        // A file that exists with no bytes is reported as the wrong size, "0", and not as a
        // missing file.
        QTest::newRow("empty file") << true << StandInUsb << StandInTcp << int(FileWithBytes) << QByteArray("") << true
                                    << false << None << NoBytes
                                    << WrongSize(QStringLiteral("%P"), QStringLiteral("0"), QStringLiteral("KERNEL"));
        // 1 << 20 is 1,048,576, so the message must give the real size of the file, however far it
        // lies beyond a kernel's 4,096 bytes.
        QTest::newRow("1 MB file") << true << StandInUsb << StandInTcp << int(FileWithBytes) << QByteArray(1 << 20, 'k')
                                   << true << false << None << NoBytes
                                   << WrongSize(QStringLiteral("%P"), QStringLiteral("1,048,576"),
                                                QStringLiteral("KERNEL"));
        QTest::newRow("a directory by the file's name")
            << true << StandInUsb << StandInTcp << int(FileIsDirectory) << NoBytes << true << false << None << NoBytes
            << NotAFile(QStringLiteral("%P"), QStringLiteral("KERNEL"));
        // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
        // open would hang the test. The kind of file has to be settled first.
        QTest::newRow("a FIFO by the file's name is not opened")
            << true << StandInUsb << StandInTcp << int(FileIsFifo) << NoBytes << true << false << None << NoBytes
            << NotAFile(QStringLiteral("%P"), QStringLiteral("KERNEL"));
        QTest::newRow("stand-in in the folder, real dock: none")
            << false << RealUsb << RealTcp << int(FileWithBytes) << StandInUsb << true << false << None << NoBytes
            << StandInInFolder(QStringLiteral("%P"), QStringLiteral("KERNEL"));
        QTest::newRow("stand-in in the folder, simulated dock")
            << false << RealUsb << RealTcp << int(FileWithBytes) << StandInUsb << true << true << Folder << StandInUsb
            << QString();
    }
    void resolve()
    {
        QFETCH(bool, builtInStandIns);
        QFETCH(QByteArray, builtInUsb);
        QFETCH(QByteArray, builtInTcp);
        QFETCH(int, fileKind);
        QFETCH(QByteArray, fileBytes);
        QFETCH(bool, usb);
        QFETCH(bool, simulated);
        QFETCH(int, source);
        QFETCH(QByteArray, image);
        QFETCH(QString, problem);

        const QString Folder = FDir.filePath(QStringLiteral("case%1").arg(++FNext));
        const QString Name = KernelImages::FileName(usb);
        const QString Path = Folder + QLatin1Char('/') + Name;
        // NoFolder and FolderAbsent both leave the disk alone; they differ below, where the first
        // passes no folder and the second a path that doesn't exist. FileAbsent gets a folder with
        // nothing in it.
        if (fileKind != NoFolder && fileKind != FolderAbsent)
            QVERIFY(QDir().mkpath(Folder));
        if (fileKind == FileWithBytes)
            Write(Path, fileBytes);
        else if (fileKind == FileIsDirectory)
            QVERIFY(QDir().mkpath(Path));
        else if (fileKind == FileIsFifo)
            QCOMPARE(::mkfifo(QFile::encodeName(Path).constData(), 0600), 0);

        KernelImages Images;
        Images.SetBuiltIn(builtInUsb, builtInTcp, builtInStandIns);
        Images.SetFolder(fileKind == NoFolder ? QString() : Folder, NamedBySetting);
        const KernelChoice Choice = Images.Resolve(KernelTarget{usb, simulated});

        QCOMPARE(int(Choice.Source), source);
        QCOMPARE(Choice.Image, image);
        // An image and a usable choice go together: a refusal must come with empty bytes, so a
        // caller that overlooks the message has nothing to send.
        QCOMPARE(Choice.IsUsable(), !image.isEmpty());
        // The marks are filled in now that the paths are known. Rows without a problem hold an
        // empty text, which stays empty.
        problem.replace(QLatin1String("%F"), Folder).replace(QLatin1String("%P"), Path);
        QCOMPARE(Choice.Problem, problem);
        if (source == int(KernelSource::Folder))
            QCOMPARE(Choice.Path, Path);
    }

    // The folder comes from the setting, else from KV5_KERNEL_DIR; the
    // messages say which named it.
    void folderFromSettingOrEnvironment()
    {
        QVERIFY(KernelImages().Folder().isEmpty());

        const QString FromEnvironment = GoodFolder();
        // The variable holds the path in the file system's own encoding, as a shell would pass it,
        // so names outside ASCII survive.
        qputenv(KernelImages::FolderVariable, QFile::encodeName(FromEnvironment));
        {
            KernelImages Images;
            QCOMPARE(Images.Folder(), FromEnvironment);
            // The target is Ethernet and not simulated, so the folder's own Ethernet image is
            // expected, which also shows that the folder counts for a real dock.
            const KernelChoice Choice = Images.Resolve(KernelTarget{false, false});
            QCOMPARE(Choice.Source, KernelSource::Folder);
            QCOMPARE(Choice.Image, FolderTcp);
        }

        const QString FromSetting = FDir.filePath(QStringLiteral("setting-folder"));
        // The path was never created, while the variable still names a good folder. The message
        // below must therefore complain about the setting, which proves that it wins and isn't
        // skipped when it is wrong. The spaces around the path must be trimmed.
        KernelImages::SetFolderSetting(QStringLiteral("  ") + FromSetting + QStringLiteral(" "));
        QCOMPARE(KernelImages::FolderSetting(), FromSetting);
        {
            KernelImages Images;
            QCOMPARE(Images.Folder(), FromSetting);
            QCOMPARE(Images.Resolve(KernelTarget{true, false}).Problem, FolderMissing(FromSetting, NamedBySetting));
        }

        // With the setting empty the variable counts again. Removing KERNEL forces a message,
        // since the message is where the folder's origin can be read.
        KernelImages::SetFolderSetting(QString());
        QDir(FromEnvironment).remove(QStringLiteral("KERNEL"));
        QCOMPARE(KernelImages().Resolve(KernelTarget{true, false}).Problem,
                 FileMissing(FromEnvironment, NamedByEnvironment, QStringLiteral("KERNEL")));
    }

    void program()
    {
        // The program's own images are what the build put in.
        KernelImages Images;
        const KernelChoice Usb = Images.Resolve(KernelTarget{true, true});
        const KernelChoice Tcp = Images.Resolve(KernelTarget{false, true});
        QCOMPARE(Usb.Image, Resource("KERNEL"));
        QCOMPARE(Tcp.Image, Resource("KV5TCPKERNEL"));
        const bool StandIns = kv5::BuiltInKernelsAreStandIns();
        QCOMPARE(KernelImages::IsStandIn(Usb.Image), StandIns);
        QCOMPARE(KernelImages::IsStandIn(Tcp.Image), StandIns);
        QCOMPARE(Images.Resolve(KernelTarget{true, false}).IsUsable(), !StandIns);
    }

    void loopback_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("127.101.1.7") << QStringLiteral("127.101.1.7") << true;
        QTest::newRow("spaces around") << QStringLiteral(" 127.0.0.2 ") << true;
        QTest::newRow("::1") << QStringLiteral("::1") << true;
        QTest::newRow("the window's default") << QStringLiteral("192.168.10.100") << false;
        QTest::newRow("10.0.0.1") << QStringLiteral("10.0.0.1") << false;
        QTest::newRow("0.0.0.0") << QStringLiteral("0.0.0.0") << false;
        // A name could resolve to a different machine, so only a written address counts, even for
        // localhost.
        QTest::newRow("a host name, even localhost") << QStringLiteral("localhost") << false;
        QTest::newRow("empty") << QString() << false;
        // The text starts with a loopback address, but the whole of it has to be an address, so
        // the tail makes it fail.
        QTest::newRow("garbage") << QStringLiteral("127.0.0.1; rm") << false;
        QTest::newRow("128.0.0.1") << QStringLiteral("128.0.0.1") << false;
    }
    void loopback()
    {
        QFETCH(QString, address);
        QFETCH(bool, loopback);
        QCOMPARE(KernelImages::IsLoopbackAddress(address), loopback);
    }

    // Which link a dock uses and whether it is the simulated one; nothing here
    // opens a link.
    void targetOfADock()
    {
        TVeltronaKV5Dock Dock;
        Dock.EthernetAddress = QStringLiteral("192.0.2.10");
        KernelTarget Target = KernelImages::TargetOf(Dock);
        QVERIFY(!Target.Usb);
        QVERIFY(!Target.Simulated);
        // A loopback address proves nothing by itself (a relay may listen
        // there): only an open link that ends in a simulated dock does.
        Dock.EthernetAddress = QStringLiteral("127.0.0.9");
        QVERIFY(!KernelImages::TargetOf(Dock).Simulated);

        TUSBDevice Device;
        // A USB device, once set, decides the link although the Ethernet address is still filled
        // in.
        Dock.SetUSBDevice(&Device);
        QVERIFY(KernelImages::TargetOf(Dock).Usb);
        QVERIFY2(!KernelImages::TargetOf(Dock).Simulated, "no driver installed");
        {
            kv5usb::VirtualUsbBus Bus;
            kv5usb::UseUsbDriver(&Bus);
            QVERIFY(KernelImages::TargetOf(Dock).Simulated);
            {
                // No dock is passed, as no link is open. The inner block ends the driver early,
                // and its destructor installs Bus again.
                RealLookingDriver Real(Bus);
                QVERIFY(!KernelImages::TargetOf(Dock).Simulated);
            }
            // The driver is taken out while Bus still exists; left installed, it would be a
            // pointer to an object that is gone at the end of this block.
            kv5usb::UseUsbDriver(nullptr);
        }
        // Device was declared after Dock and is destroyed first, so the dock must let go of it
        // here.
        Dock.SetUSBDevice(nullptr);
    }

    // A dock on an address off this machine, never connected: the check
    // refuses the stand-ins before anything is sent.
    void checkRefusesAnAddressOffThisMachine()
    {
        platform::RecordingMessageSink Messages;
        TVeltronaKV5Dock Dock;
        Dock.EthernetAddress = QStringLiteral("192.0.2.10");
        const bool StandIns = kv5::BuiltInKernelsAreStandIns();
        QCOMPARE(CheckKernelBeforeUpload(Dock), !StandIns);
        // The one message is expected exactly when the check refuses, so a refusal is never silent
        // and a permitted upload says nothing.
        QCOMPARE(Messages.Messages(), StandIns ? QStringList{NoKernel} : QStringList{});

        // A kernel folder lets the upload go on.
        Messages.Clear();
        KernelImages::SetFolderSetting(GoodFolder());
        QVERIFY(CheckKernelBeforeUpload(Dock));
        QVERIFY(Messages.Messages().isEmpty());
    }

    // The simulated dock on either link gets the program's own kernel.
    void simulatedDockLoadsTheProgramsKernel_data() { AddTransportRows(); }
    void simulatedDockLoadsTheProgramsKernel()
    {
        QFETCH(Transport, transport);
        LinkRig Rig(transport);
        QVERIFY(Rig.Enable());
        QVERIFY(KernelImages::TargetOf(Rig.Dock).Simulated);
        QVERIFY(CheckKernelBeforeUpload(Rig.Dock));
        QVERIFY(Rig.Messages.Messages().isEmpty());
        if (transport == Transport::Tcp) {
            // What counts is where the connections go, not the address typed since.
            Rig.Dock.EthernetAddress = QStringLiteral("192.0.2.10");
            // The address now points off this machine, but the open connections still end in the
            // simulated dock, so the answer must not change.
            QVERIFY(KernelImages::TargetOf(Rig.Dock).Simulated);
        }

        QVERIFY(Rig.Dock.LoadKernel());
        const QByteArray Expected = Resource(transport == Transport::Usb ? "KERNEL" : "KV5TCPKERNEL");
        // The simulated dock keeps the kernel in two pieces as received. Joined in order they must
        // equal the built-in file byte for byte.
        QCOMPARE(Rig.Sim().kernelPiece1() + Rig.Sim().kernelPiece2(), Expected);
    }

    // A USB dock that does not look simulated never gets a stand-in: the check
    // stops the upload with nothing sent, and the kernel load sends no kernel
    // byte. With a kernel folder named, it gets the folder's kernel.
    void realLookingUsbDock()
    {
        if (!kv5::BuiltInKernelsAreStandIns())
            QSKIP("this build carries the dock maker's kernels; nothing to refuse");
        LinkRig Rig(Transport::Usb);
        // Declared after the rig, so it is destroyed first, while the dock and the bus it uses
        // still exist. It also has to come before Enable(), so that the link is opened through it.
        RealLookingDriver Real(Rig.Bus(), &Rig.Dock);
        QVERIFY(Rig.Enable());
        QVERIFY(!KernelImages::TargetOf(Rig.Dock).Simulated);

        QVERIFY(!CheckKernelBeforeUpload(Rig.Dock));
        QCOMPARE(Rig.Messages.Messages(), QStringList{NoKernel});
        // The bus records what was written to each pipe. Pipe 0 is the one the kernel travels on,
        // as the comparison at the end of this test shows, so an empty record means that no kernel
        // byte left the program.
        QVERIFY(Rig.Bus().Written(LinkRig::UsbPath, 0).isEmpty());
        QVERIFY(Rig.Bus().Written(LinkRig::UsbPath, 3).isEmpty());

        // Without the check, the kernel load itself sends no kernel byte.
        Rig.Messages.Clear();
        // LoadKernel() is called directly here to show that the refusal doesn't depend on the
        // caller having run the check first. Its message is the shorter one, without the advice
        // about a kernel folder.
        QVERIFY(!Rig.Dock.LoadKernel());
        QCOMPARE(Rig.Messages.Messages(), QStringList{QStringLiteral("No Kernel data loaded!")});
        QVERIFY(Rig.Bus().Written(LinkRig::UsbPath, 0).isEmpty());

        Rig.Messages.Clear();
        KernelImages::SetFolderSetting(GoodFolder());
        QVERIFY(CheckKernelBeforeUpload(Rig.Dock));
        QVERIFY(Rig.Dock.LoadKernel());
        QVERIFY(Rig.Messages.Messages().isEmpty());
        // Pipe 0 was still empty after the two refusals, so the whole record must be the folder's
        // kernel, with nothing before or after it.
        QCOMPARE(Rig.Bus().Written(LinkRig::UsbPath, 0), FolderUsb);
        QCOMPARE(Rig.Sim().kernelPiece1() + Rig.Sim().kernelPiece2(), FolderUsb);
    }

private:
    // Holds the folders of all cases and removes them when the test object goes. initTestCase()
    // checks that it could be created before any case relies on it.
    QTemporaryDir FDir;
    int FNext = 0;
};

// The tests need an event loop but no window, so a QCoreApplication is enough. The moc output is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(KernelImagesTest)
#include "test_kernel_images.moc"
