#pragma once

// A dock component linked to a simulated dock of its own, over TCP (the
// simulated dock listening on a loopback address of this process) or over USB
// (the simulated dock on an in-process virtual USB bus, reached through a
// TUSBDevice). Tables of cases that hold on both links take a Transport
// column and build LinkRig(transport); the component is driven through its
// public face only.
//
//     LinkRig rig(Transport::Usb);
//     QVERIFY(rig.Enable());
//     rig.Sim().setReply("TEM", sim::Reply::nak());   // the dock model, either link
//     QVERIFY(!rig.Dock.ExecuteCommand("TEM"));
//
// The same faults on either link: DropLink() ends the link as the dock would
// (over USB the dock is gone from the bus), DropAfterBytes() does so once the
// dock has taken a number of bytes, LinkLost() counts how often the host side
// saw the link end (OnTCPClosed over TCP, the device's OnDeviceRemoved over
// USB). What only one link has is reached through Tcp() or Usb()/Bus()/Device().

#include "dock/TVeltronaKV5Dock.h"
#include "sim/DockSimulator.h"
#include "sim/Reply.h"
#include "sim/SimTypes.h"
#include "sim/SimulatedKv5Dock.h"
#include "sim/UsbDockSimulator.h"
#include "testing/RecordingMessageSink.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBDevice.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>

#include <memory>

enum class Transport { Tcp, Usb };
Q_DECLARE_METATYPE(Transport)

// "TCP" or "USB", for row names.
const char* TransportName(Transport via);

// For a test function whose cases all hold on both links: its _data() table is
// a transport column with one row per link.
void AddTransportRows();

class LinkRig {
public:
    // The device path of the simulated dock on the virtual bus.
    static const QByteArray UsbPath;

    // Over TCP the simulator listens on a fresh loopback address (the program
    // stops, saying why, if it cannot); over USB the simulated dock is plugged
    // into the bus, which is the installed USB driver while the rig exists.
    explicit LinkRig(Transport via = Transport::Tcp);
    ~LinkRig();
    LinkRig(const LinkRig&) = delete;
    LinkRig& operator=(const LinkRig&) = delete;

    // Opens the link; over USB the device then polls, as the window lets it
    // once the dock is enabled. True when the component is enabled.
    bool Enable();

    // The dock model behind either link: scripted replies, records, faults.
    sim::SimulatedKv5Dock& Sim();

    // Ends the link from the dock's side: over TCP the channel's connection,
    // gracefully or with a reset; over USB the dock leaves the bus.
    enum class Drop { Close, Reset };
    void DropLink(sim::Channel channel, Drop how);
    // Ends the link (as DropLink(channel, Reset)) once the dock has taken
    // exactly n more bytes on the channel.
    void DropAfterBytes(sim::Channel channel, qint64 n);
    // How often the host side saw the link end.
    int LinkLost() const { return FLinkLost; }

    // What one link alone has; the program stops when asked on the other.
    sim::DockSimulator& Tcp();
    sim::UsbDockSimulator& Usb();
    kv5usb::VirtualUsbBus& Bus();
    TUSBDevice& Device();

    const Transport Via;
    platform::RecordingMessageSink Messages;
    QHostAddress Address;  // over TCP: where the simulator listens

private:
    struct TcpSide;
    struct UsbSide;
    std::unique_ptr<TcpSide> FTcp;
    std::unique_ptr<UsbSide> FUsb;
    QObject FContext;  // the rig's own connections end with it
    int FLinkLost = 0;

public:
    // Declared last: destroyed first, so it closes its link while the dock is still there.
    TVeltronaKV5Dock Dock;
};

// A simulator of the program's own on a fresh loopback address; stops the
// program with the address and the error when it cannot listen.
QHostAddress StartOnLoopback(sim::DockSimulator& simulator);
