#pragma once

// The one place that chooses the USB driver the program runs on.
//
// Backends by name:
//   libusb  real docks through libusb (built where libusb-1.0 was found), the
//           dock id table read at start-up (usb/DockIdTable.h)
//   sim     simulated docks other processes publish (kv5-dock-sim --usb),
//           usb/SimulatedUsbDriver.h; Linux
//   none    no USB: nothing is listed, nothing opens
//   auto    every backend that can run, their docks listed together (real
//           docks first); with only one, that one. The default.
// Further backends (a simulated bus, for instance) join with
// RegisterUsbBackend and take part in "auto".
//
// The choice comes from the option value handed to ChooseUsbBackend (a
// program's --usb-backend), else from the environment variable
// KV5_USB_BACKEND, else "auto". Tests install their own driver through
// UseUsbDriver.

#include "usb/UsbDriver.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kv5usb {

// Makes a backend's driver; nullptr (with Why set) when it cannot run here.
using Factory = std::function<std::unique_ptr<kv5usb::UsbDriver>(QString& Why)>;

// Adds a backend under Name (replacing one of the same name). Automatic: it
// takes part in "auto".
void RegisterUsbBackend(const QString& Name, Factory Make, bool Automatic = true);
// The names a choice accepts: "auto", "none" and every registered backend.
QStringList UsbBackendNames();

struct Choice {
    bool Ok = false;       // false: the name was unknown or the backend cannot run here
    QString Name;          // what was asked for ("auto" when nothing was)
    QStringList Backends;  // the backends in use, in listing order
    QString Message;       // what went wrong, or notes (backends of "auto" that cannot run)
};

// Chooses and installs the driver (see above). Option: the value of the
// program's option, empty when none was given. On failure the driver
// installed before stays in place (at start-up: the one that finds nothing).
Choice ChooseUsbBackend(const QString& Option = QString());

// Installs Driver (not owned; nullptr: the driver that finds nothing),
// releasing a driver that ChooseUsbBackend made.
void UseUsbDriver(kv5usb::UsbDriver* Driver);

// A driver that lists the devices of several drivers together, in the order
// of Parts, and routes every device and pipe to the driver that listed it. A
// device is simulated when the driver that listed it says so.
std::unique_ptr<kv5usb::UsbDriver> CombineUsbDrivers(std::vector<std::unique_ptr<kv5usb::UsbDriver>> Parts);

}  // namespace kv5usb
