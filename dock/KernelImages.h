#pragma once

#include <QByteArray>
#include <QString>

class TVeltronaKV5Dock;

// Where a boot kernel comes from.
enum class KernelSource {
    None,     // no kernel may be sent: see KernelChoice::Problem
    BuiltIn,  // the dock maker's images built into the program
    Folder,   // the kernel folder the user named
    StandIn,  // a built-in stand-in image, for the simulated dock only
};

// The kernel for one link, or why there is none.
struct KernelChoice {
    QByteArray Image;  // exactly KernelImages::KernelSize bytes, or empty
    KernelSource Source = KernelSource::None;
    QString Path;     // the file it was read from (Folder), else empty
    QString Problem;  // for the user when Image is empty: what is missing, where to put it
    bool IsUsable() const { return !Image.isEmpty(); }
};

// What the choice needs to know about the dock.
struct KernelTarget {
    bool Usb = false;        // USB link ("KERNEL"), else Ethernet ("KV5TCPKERNEL")
    bool Simulated = false;  // the simulated dock, the only one that may get a stand-in
};

// The boot kernels the program may send, and the rule that keeps stand-in
// kernels away from real docks.
//
// A build without the dock maker's images carries labelled stand-ins
// (resources/). The kernel for a link is, in this order:
//  1. from the kernel folder, when one is named: the kernel folder setting
//     (SetFolderSetting), else the environment variable KV5_KERNEL_DIR. The
//     folder holds KERNEL and KV5TCPKERNEL, exactly 4,096 bytes each. A folder
//     that lacks the file, or holds one of another size, is an error; the
//     built-in images are not used instead.
//  2. the built-in image, when the build carries the dock maker's images;
//  3. the built-in stand-in, for the simulated dock only.
// Whatever its source, an image that carries the stand-in label goes to the
// simulated dock only.
//
// The simulated dock: over USB, a device its driver says is simulated (the
// in-process bus, or a dock another process publishes:
// kv5usb::UsbDriver::IsSimulated; the driver of real docks never does);
// over Ethernet, a dock whose two connections go to loopback addresses
// (IP literals; a host name never counts), where no real dock can be.
class KernelImages {
public:
    static constexpr int KernelSize = 4096;
    // The environment variable that names the kernel folder.
    static constexpr const char* FolderVariable = "KV5_KERNEL_DIR";
    // The start of every stand-in image.
    static constexpr const char* StandInLabel = "KV5 STAND-IN KERNEL";

    // The program's own kernels: the built-in images, and the kernel folder
    // named by the setting or else by KV5_KERNEL_DIR (read now).
    KernelImages();

    // The kernel folder setting, for the whole process (the window's or the
    // command line's); empty: none. Thread-safe.
    static void SetFolderSetting(const QString& Folder);
    static QString FolderSetting();

    // The built-in images in place of the program's own (tests).
    void SetBuiltIn(const QByteArray& Usb, const QByteArray& Tcp, bool StandIns);
    // The kernel folder in place of the setting and the environment; NamedBy
    // says where it came from, for the messages. An empty Folder: none.
    void SetFolder(const QString& Folder, const QString& NamedBy);
    QString Folder() const { return FFolder; }

    // The kernel for Target, or the reason there is none.
    KernelChoice Resolve(const KernelTarget& Target) const;
    // The kernel for the link Dock uses now.
    KernelChoice ForDock(const TVeltronaKV5Dock& Dock) const;

    // The link Dock uses and whether it is the simulated dock. Over Ethernet
    // the addresses the two connections were opened to count (the address
    // property while the link is closed).
    static KernelTarget TargetOf(const TVeltronaKV5Dock& Dock);
    // True only for an IP literal in the loopback range (127.0.0.0/8, ::1),
    // parsed as the TCP link parses it.
    static bool IsLoopbackAddress(const QString& Address);
    static bool IsStandIn(const QByteArray& Image);
    // "KERNEL" for USB, "KV5TCPKERNEL" for Ethernet.
    static QString FileName(bool Usb);

    // The message when no kernel may be sent because the program carries only
    // stand-ins and no kernel folder is named.
    static QString NoKernelMessage();

private:
    KernelChoice FromFolder(const KernelTarget& Target) const;

    QByteArray FBuiltInUsb;
    QByteArray FBuiltInTcp;
    bool FBuiltInAreStandIns = true;
    QString FFolder;
    QString FFolderNamedBy;
};

// The check before an upload, made by the window and the command line before
// anything is sent: true when a kernel may be sent to Dock's link; otherwise
// shows why (platform::ShowMessage) and returns false.
bool CheckKernelBeforeUpload(const TVeltronaKV5Dock& Dock);
