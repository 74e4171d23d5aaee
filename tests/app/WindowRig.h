#pragma once

// The main window against a simulated dock: over loopback TCP (a simulator on
// an address of its own, typed into the IP box) or over the in-process virtual
// USB bus. The window's messages are recorded, the file dialog answers from a
// settable path, and the discovery enquiry goes to a loopback address instead
// of being broadcast.

#include "app/TKV5FlashUtilForm.h"
#include "app/TOpenDialog.h"
#include "dock/TVeltronaKV5Dock.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "sim/DockSimulator.h"
#include "sim/UsbDockSimulator.h"
#include "testing/LoopbackAddresses.h"
#include "testing/Settle.h"
#include "testing/VirtualBusDevicePort.h"
#include "testing/VirtualUsbBus.h"
#include "tools/FirmwareImage.h"
#include "usb/UsbBackendChoice.h"

#include <QCheckBox>
#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

// A shown window is painted, and Qt's raster engine spreads large fills over
// Qt's thread pool, whose hand-overs go through Qt's own synchronisation,
// which ThreadSanitizer cannot see in Debian's Qt build: every paint would be
// reported. Tests that show the window skip themselves in that build; the
// workflows themselves are checked there with the window hidden.
#if defined(__SANITIZE_THREAD__)
#define KV5_SKIP_SHOWN_WINDOW_UNDER_TSAN()                                                                             \
    QSKIP("a shown window is painted on Qt's thread pool, which ThreadSanitizer cannot follow in this Qt build")
#else
#define KV5_SKIP_SHOWN_WINDOW_UNDER_TSAN()                                                                             \
    do {                                                                                                               \
    } while (false)
#endif

// Points the window's discovery at Address (its enquiry and its listener), so
// that no enquiry is broadcast. (In a file of its own: the enumerator's dock
// types and the USB layer's device types share names.)
void KeepDiscoveryOn(TKV5FlashUtilForm& Form, const QString& Address);
// The enumerator's lists, as the window's discovery holds them.
QStringList DiscoveredDocks(TKV5FlashUtilForm& Form);
QStringList DiscoveredAddresses(TKV5FlashUtilForm& Form);
// Starts a new discovery pass, as "Use Ethernet" does.
void RestartDiscovery(TKV5FlashUtilForm& Form);

// Records every message, and lets a test look at the window at the moment a
// message is shown.
class WindowMessages : public platform::MessageSink {
public:
    WindowMessages() { platform::InstallMessageSink(this); }
    ~WindowMessages() override { platform::InstallMessageSink(nullptr); }
    WindowMessages(const WindowMessages&) = delete;
    WindowMessages& operator=(const WindowMessages&) = delete;

    void Show(const QString& caption, const QString& text) override
    {
        Captions << caption;
        Messages << text;
        if (OnShow)
            OnShow(text);
    }

    QStringList Messages;
    QStringList Captions;
    std::function<void(const QString&)> OnShow;
};

inline const QByteArray UsbDockPath = "\\\\?\\usb#vid_1fc9&pid_0103#kv5-0001#{d9a037fa-4214-4a73-8055-cd99edded50d}";
inline const QByteArray SecondUsbDockPath =
    "\\\\?\\usb#vid_1fc9&pid_0103#kv5-0002#{d9a037fa-4214-4a73-8055-cd99edded50d}";

// Installs the bus as the USB driver for the rig's lifetime.
struct UsbDriverScope {
    explicit UsbDriverScope(kv5usb::UsbDriver* Driver) { kv5usb::UseUsbDriver(Driver); }
    ~UsbDriverScope() { kv5usb::UseUsbDriver(nullptr); }
};

struct WindowRig {
    enum class Link { Tcp, Usb };

    explicit WindowRig(Link Via = Link::Tcp, bool PlugUsbDock = true)
        : Kind(Via)
        , Address(testing::NextLoopbackAddress())
        , UsbSim(Bus, UsbDockPath)
    {
        if (Kind == Link::Tcp) {
            if (!TcpSim.start(Address))
                testing::ListenFailed(Address, TcpSim.errorString());
        } else if (PlugUsbDock) {
            UsbSim.plug();
            // The tests run at a fraction of the dock's pacing; so does its flash.
            UsbSim.dock().setAckPacketSize(16);
            UsbSim.dock().setAckPacketGap(2);
        }
        MakeForm();
    }

    ~WindowRig() { Form.reset(); }

    void MakeForm()
    {
        Form = std::make_unique<TKV5FlashUtilForm>();
        Form->ArdentrixDock1->SetTimerInterval(2000);
        // Discovery stays on loopback: the enquiry goes to the rig's address.
        KeepDiscoveryOn(*Form, Address.toString());
        Form->OpenDialog1->Chooser = [this](const TOpenDialog& Dialog) {
            DialogDirectories << Dialog.InitialDir;
            return ChosenFile;
        };
        // Every test names its dock before anything is enabled; nothing goes
        // to the window's default address.
        Form->edtIPAddress->setText(Address.toString());
    }

    // Picks the link the window uses and ticks "Enable Dock".
    bool Enable()
    {
        if (Kind == Link::Tcp && !Form->chkUseEthernet->isChecked())
            Form->chkUseEthernet->click();
        Form->chkEnableDock->click();
        return Form->ArdentrixDock1->IsEnabled();
    }

    sim::SimulatedKv5Dock& Dock() { return Kind == Link::Tcp ? TcpSim.dock() : UsbSim.dock(); }

    QString WriteFirmware(std::uint16_t Version, const QByteArray& Date, std::uint32_t Seed = 3,
                          const QString& Name = QStringLiteral("firmware.bin"))
    {
        FirmwareImage Firmware;
        Firmware.Version = Version;
        Firmware.DateText = Date;
        Firmware.Seed = Seed;
        Image = Firmware.Build();
        const QString Path = Dir.filePath(Name);
        QFile File(Path);
        if (!File.open(QIODevice::WriteOnly) || File.write(Image) != Image.size())
            qFatal("cannot write %s", qPrintable(Path));
        return Path;
    }

    Link Kind;
    WindowMessages Messages;
    QHostAddress Address;
    sim::DockSimulator TcpSim;
    kv5usb::VirtualUsbBus Bus;
    UsbDriverScope Driver{&Bus};
    sim::VirtualBusDockSimulator UsbSim;
    QTemporaryDir Dir;
    QByteArray Image;
    QString ChosenFile;
    QStringList DialogDirectories;
    // Declared last: destroyed first, while the docks it talks to are still there.
    std::unique_ptr<TKV5FlashUtilForm> Form;
};
