/*
 * Decides which boot kernel may go to a dock's link and, when none may, builds the text that tells
 * the user why. TargetOf reduces the dock to two flags, and Resolve takes them to the kernel
 * folder when one is named, else to the built-in images. The folder setting is shared by the whole
 * process under a lock; an object takes it in when constructed, so it must be set before that. A
 * choice holds either an image or a problem, not both.
 */
#include "dock/KernelImages.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/MessageSink.h"
#include "platform/TcpClientSocket.h"
#include "resources/KernelBuild.h"
#include "usb/TUSBDevice.h"
#include "usb/UsbDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocale>

#include <mutex>

namespace {

std::mutex SettingLock;
QString SettingFolder;  // guarded by SettingLock

QByteArray ReadResource(const QString& Name)
{
    QFile File(QStringLiteral(":/kernels/") + Name);
    if (!File.open(QIODevice::ReadOnly))
        return {};
    // One byte past the limit, so that an oversized resource fails the size check in Resolve
    // instead of being cut to a length that looks right.
    return File.read(KernelImages::KernelSize + 1);
}

// The built-in kernels, read from the program's resources once: every dock
// of a run asks for them, a thousand at once.
const QByteArray& BuiltInKernel(bool Usb)
{
    // Function-local statics are initialised once even when several threads arrive together. A
    // resource that failed to open stays empty for the rest of the run.
    static const QByteArray UsbKernel = ReadResource(KernelImages::FileName(true));
    static const QByteArray TcpKernel = ReadResource(KernelImages::FileName(false));
    return Usb ? UsbKernel : TcpKernel;
}

QString Bytes(qint64 Count)
{
    // A fixed locale, so that counts read like the "4,096" written in the messages, whatever the
    // user's system uses.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(Count);
}

// Begins with a space because it is appended to a finished sentence.
const QString NothingSent = QStringLiteral(" Nothing was sent to the dock.");

}  // namespace

KernelImages::KernelImages()
    : FBuiltInUsb(BuiltInKernel(true))
    , FBuiltInTcp(BuiltInKernel(false))
    , FBuiltInAreStandIns(kv5::BuiltInKernelsAreStandIns())
{
    // The setting wins over the environment variable. Both are read here only, so a later change
    // of either does not reach this object.
    const QString Setting = FolderSetting();
    if (!Setting.isEmpty()) {
        SetFolder(Setting, QStringLiteral("the kernel folder setting"));
    } else {
        SetFolder(qEnvironmentVariable(FolderVariable),
                  QStringLiteral("the environment variable ") + QLatin1String(FolderVariable));
    }
}

void KernelImages::SetFolderSetting(const QString& Folder)
{
    const std::lock_guard<std::mutex> Guard(SettingLock);
    SettingFolder = Folder.trimmed();
}

QString KernelImages::FolderSetting()
{
    // The text is returned by value, so the caller's string stays valid and unchanged after the
    // lock is released.
    const std::lock_guard<std::mutex> Guard(SettingLock);
    return SettingFolder;
}

void KernelImages::SetBuiltIn(const QByteArray& Usb, const QByteArray& Tcp, bool StandIns)
{
    // Nothing is checked here: Resolve tests the size and the label each time it is asked.
    FBuiltInUsb = Usb;
    FBuiltInTcp = Tcp;
    FBuiltInAreStandIns = StandIns;
}

void KernelImages::SetFolder(const QString& Folder, const QString& NamedBy)
{
    // Trimmed, so a name made of blanks counts as no folder and Resolve goes on to the built-in
    // images.
    FFolder = Folder.trimmed();
    FFolderNamedBy = NamedBy;
}

QString KernelImages::FileName(bool Usb)
{
    return Usb ? QStringLiteral("KERNEL") : QStringLiteral("KV5TCPKERNEL");
}

bool KernelImages::IsStandIn(const QByteArray& Image)
{
    return Image.startsWith(StandInLabel);
}

bool KernelImages::IsLoopbackAddress(const QString& Address)
{
    QHostAddress Host;
    return Host.setAddress(Address.trimmed()) && Host.isLoopback();
}

QString KernelImages::NoKernelMessage()
{
    return QStringLiteral("No boot kernel for this dock: this program carries only stand-in kernels, which are for "
                          "the simulated dock. Put the dock maker's kernel files KERNEL (USB) and KV5TCPKERNEL "
                          "(Ethernet), 4,096 bytes each, in a folder and name that folder in the kernel folder "
                          "setting or in the environment variable KV5_KERNEL_DIR, then start the upload again.")
        + NothingSent;
}

// Runs the checks from the outside in: folder, file, type, readability, size, label. The first
// that fails sets Problem and returns with Image still empty, which is what makes the choice
// unusable.
KernelChoice KernelImages::FromFolder(const KernelTarget& Target) const
{
    KernelChoice Choice;
    const QString Name = FileName(Target.Usb);
    // The message names the source of the folder too, so the user knows whether to change the
    // setting or the variable.
    const QString Where =
        QStringLiteral("the kernel folder \"%1\" (named by %2)").arg(QDir::toNativeSeparators(FFolder), FFolderNamedBy);
    const QFileInfo FolderInfo(FFolder);
    if (!FolderInfo.isDir()) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: %1 does not exist. Put the dock maker's kernel "
                                        "files KERNEL and KV5TCPKERNEL, 4,096 bytes each, there, or name another "
                                        "folder.")
                             .arg(Where)
            + NothingSent;
        return Choice;
    }

    // Set before the file is checked, so a refused choice can still carry the path that was tried.
    Choice.Path = QDir(FFolder).filePath(Name);
    const QString Shown = QDir::toNativeSeparators(Choice.Path);
    const QFileInfo Info(Choice.Path);
    if (!Info.exists()) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: %1 holds no file %2. Put the dock maker's "
                                        "kernel file %2 (4,096 bytes) there.")
                             .arg(Where, Name)
            + NothingSent;
        return Choice;
    }
    // Only a regular file is opened: a FIFO or a device could block or never end.
    if (!Info.isFile()) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: \"%1\" is not a file. Put the dock maker's "
                                        "kernel file %2 (4,096 bytes) there.")
                             .arg(Shown, Name)
            + NothingSent;
        return Choice;
    }

    QFile File(Choice.Path);
    QByteArray Image;
    if (!File.open(QIODevice::ReadOnly)) {
        Choice.Problem =
            QStringLiteral("No boot kernel for this dock: \"%1\" cannot be read (%2).").arg(Shown, File.errorString())
            + NothingSent;
        return Choice;
    }
    Image = File.read(KernelSize + 1);  // one byte more shows a file that is too long
    // The read stops at 4,097 bytes, so the file's own size is needed for the message: a
    // 5,000-byte file is reported as 5,000.
    const qint64 Size = std::max(File.size(), static_cast<qint64>(Image.size()));
    if (Image.size() != KernelSize || Size != KernelSize) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: \"%1\" holds %2 bytes, but a boot kernel is "
                                        "exactly 4,096 bytes. Put the dock maker's kernel file %3 there.")
                             .arg(Shown, Bytes(Size), Name)
            + NothingSent;
        return Choice;
    }
    if (IsStandIn(Image) && !Target.Simulated) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: \"%1\" is a stand-in kernel, which is only for "
                                        "the simulated dock. Put the dock maker's kernel file %2 in the kernel "
                                        "folder.")
                             .arg(Shown, Name)
            + NothingSent;
        return Choice;
    }
    Choice.Image = Image;
    Choice.Source = KernelSource::Folder;
    return Choice;
}

KernelChoice KernelImages::Resolve(const KernelTarget& Target) const
{
    if (!FFolder.isEmpty())
        return FromFolder(Target);

    KernelChoice Choice;
    const QByteArray& BuiltIn = Target.Usb ? FBuiltInUsb : FBuiltInTcp;
    // An empty image from a resource that did not open ends here, as does one of 4,097 bytes.
    if (BuiltIn.size() != KernelSize) {
        Choice.Problem = QStringLiteral("No boot kernel for this dock: the program carries no kernel image %1. Put "
                                        "the dock maker's kernel files KERNEL and KV5TCPKERNEL, 4,096 bytes each, in "
                                        "a folder and name that folder in the kernel folder setting or in the "
                                        "environment variable KV5_KERNEL_DIR.")
                             .arg(FileName(Target.Usb))
            + NothingSent;
        return Choice;
    }
    const bool StandIn = FBuiltInAreStandIns || IsStandIn(BuiltIn);
    if (StandIn && !Target.Simulated) {
        Choice.Problem = NoKernelMessage();
        return Choice;
    }
    Choice.Image = BuiltIn;
    // StandIn can be reported only for a simulated target, because the test above has turned the
    // others away.
    Choice.Source = StandIn ? KernelSource::StandIn : KernelSource::BuiltIn;
    return Choice;
}

KernelChoice KernelImages::ForDock(const TVeltronaKV5Dock& Dock) const
{
    return Resolve(TargetOf(Dock));
}

KernelTarget KernelImages::TargetOf(const TVeltronaKV5Dock& Dock)
{
    KernelTarget Target;
    // A dock with a USB device object counts as a USB link; without one it gets the Ethernet
    // kernel.
    Target.Usb = Dock.USBDevice() != nullptr;
    // The link answers for its dock; nothing but an open link can show it.
    Target.Simulated = Dock.LinkReachesSimulatedDock();
    return Target;
}

bool CheckKernelBeforeUpload(const TVeltronaKV5Dock& Dock)
{
    // A new object for each check, so the folder setting and the environment variable are taken as
    // they stand now. A folder given to some other object through SetFolder has no effect here.
    const KernelChoice Choice = KernelImages().ForDock(Dock);
    if (!Choice.IsUsable())
        platform::ShowMessage(Choice.Problem);
    return Choice.IsUsable();
}
