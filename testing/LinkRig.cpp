/*
 * Builds one of two fixtures behind a common face: the constructor fills either FTcp or FUsb, and
 * later calls choose their path by which pointer is set. The simulated dock is already listening
 * or plugged in before Enable() tells the component to open its link. Both links feed the same
 * FLinkLost counter, from OnTCPClosed or from the device's OnDeviceRemoved.
 */
#include "testing/LinkRig.h"

#include "sim/DockSimulator.h"
#include "sim/UsbDockSimulator.h"
#include "testing/LoopbackAddresses.h"
#include "testing/VirtualBusDevicePort.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBDevice.h"
#include "usb/UsbBackendChoice.h"

#include <QTest>

namespace {

// Installs the bus as the USB driver for its own lifetime.
struct DriverScope {
    explicit DriverScope(kv5usb::VirtualUsbBus& bus) { kv5usb::UseUsbDriver(&bus); }
    ~DriverScope() { kv5usb::UseUsbDriver(nullptr); }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;
};

}  // namespace

const QByteArray LinkRig::UsbPath = "\\\\?\\usb#vid_1fc9&pid_0103#kv5-0001#{d9a037fa-4214-4a73-8055-cd99edded50d}";

const char* TransportName(Transport via)
{
    return via == Transport::Tcp ? "TCP" : "USB";
}

void AddTransportRows()
{
    QTest::addColumn<Transport>("transport");
    for (Transport via : {Transport::Tcp, Transport::Usb})
        QTest::newRow(TransportName(via)) << via;
}

struct LinkRig::TcpSide {
    sim::DockSimulator Sim;
};

// Member order matters: the driver is installed before Sim and Device are built, and since
// destruction runs backwards, Device and Sim end while the bus is still the installed driver.
struct LinkRig::UsbSide {
    kv5usb::VirtualUsbBus Bus;
    DriverScope Driver{Bus};
    sim::VirtualBusDockSimulator Sim{Bus, LinkRig::UsbPath};
    TUSBDevice Device;
};

QHostAddress StartOnLoopback(sim::DockSimulator& simulator)
{
    const QHostAddress address = testing::NextLoopbackAddress();
    if (!simulator.start(address))
        testing::ListenFailed(address, simulator.errorString());
    return address;
}

LinkRig::LinkRig(Transport via)
    : Via(via)
{
    if (via == Transport::Tcp) {
        FTcp = std::make_unique<TcpSide>();
        Address = StartOnLoopback(FTcp->Sim);
        Dock.EthernetAddress = Address.toString();
        QObject::connect(&Dock, &TVeltronaKV5Dock::OnTCPClosed, &FContext, [this] { ++FLinkLost; });
    } else {
        FUsb = std::make_unique<UsbSide>();
        if (!FUsb->Sim.plug())
            qFatal("LinkRig: the simulated dock cannot be plugged into the virtual bus");
        FUsb->Device.SetUseWindowsMsgs(true);
        QObject::connect(&FUsb->Device, &TUSBDevice::OnDeviceRemoved, &FContext, [this] { ++FLinkLost; });
    }
    Dock.SetTimerInterval(3000);
}

// Defined here because unique_ptr needs the complete TcpSide and UsbSide to delete them.
LinkRig::~LinkRig() = default;

bool LinkRig::Enable()
{
    if (FUsb) {
        // The tests run at a fraction of the dock's pacing; so does its flash.
        FUsb->Sim.dock().setAckPacketSize(16);
        FUsb->Sim.dock().setAckPacketGap(2);
        // The device is handed over before EnableDock(); over TCP the constructor has already set
        // EthernetAddress instead.
        Dock.SetUSBDevice(&FUsb->Device);
    }
    Dock.EnableDock(true);
    // The halt is lifted only after a successful enable; otherwise the device's halt state is left
    // as it was.
    if (FUsb && Dock.IsEnabled())
        FUsb->Device.SetHalted(false);
    return Dock.IsEnabled();
}

sim::SimulatedKv5Dock& LinkRig::Sim()
{
    return FTcp ? FTcp->Sim.dock() : FUsb->Sim.dock();
}

void LinkRig::DropLink(sim::Channel channel, Drop how)
{
    // The virtual dock leaves the bus as a whole, so channel and how make no difference over USB.
    if (FUsb) {
        FUsb->Sim.unplug();
        return;
    }
    if (how == Drop::Close)
        FTcp->Sim.closeConnection(channel);
    else
        FTcp->Sim.resetConnection(channel);
}

void LinkRig::DropAfterBytes(sim::Channel channel, qint64 n)
{
    if (FTcp)
        FTcp->Sim.dropAfterBytes(channel, n);
    else
        FUsb->Sim.dropAfterBytes(channel, n);
}

sim::DockSimulator& LinkRig::Tcp()
{
    // Stops here rather than dereference a null FTcp; the three accessors below guard FUsb the
    // same way.
    if (!FTcp)
        qFatal("LinkRig::Tcp() on a rig linked over USB");
    return FTcp->Sim;
}

sim::UsbDockSimulator& LinkRig::Usb()
{
    if (!FUsb)
        qFatal("LinkRig::Usb() on a rig linked over TCP");
    return FUsb->Sim;
}

kv5usb::VirtualUsbBus& LinkRig::Bus()
{
    if (!FUsb)
        qFatal("LinkRig::Bus() on a rig linked over TCP");
    return FUsb->Bus;
}

TUSBDevice& LinkRig::Device()
{
    if (!FUsb)
        qFatal("LinkRig::Device() on a rig linked over TCP");
    return FUsb->Device;
}
