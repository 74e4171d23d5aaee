// The USB side of the dock link: the borrowed TUSBDevice, its pipes 0 (user
// data out), 1 (user data in), 2 (control in) and 3 (control out).
#include "dock/TVeltronaKV5Dock.h"

#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"

namespace {

constexpr int UserDataOutPipe = 0;
constexpr int UserDataInPipe = 1;
constexpr int ControlInPipe = 2;
constexpr int ControlOutPipe = 3;

}  // namespace

TUSBDevice* TVeltronaKV5Dock::USBDevice() const
{
    return FUSBDevice.data();
}

void TVeltronaKV5Dock::UsbAttach()
{
    FUSBDevice->SetDeviceType(tpVeltronaKV5);
    platform::AssignHandler(FUSBDevice.data(), &TUSBDevice::OnPipeData, this, &TVeltronaKV5Dock::OnDeviceData);
}

bool TVeltronaKV5Dock::UsbIsEnabled() const
{
    return FUSBDevice->IsConnected();
}

void TVeltronaKV5Dock::UsbEnableDock(bool Value)
{
    TUSBDevice* Device = FUSBDevice.data();
    if (!Value) {
        Device->Disconnect();
        CommandStatus = csNone;
        return;
    }
    platform::AssignHandler(Device, &TUSBDevice::OnPipeData, this, &TVeltronaKV5Dock::OnDeviceData);
    if (!Device->DeviceName().isEmpty()) {
        Device->Connect();
        return;
    }
    if (!Device->UpdateDeviceList()) {
        platform::ShowMessage(QStringLiteral("Failed to Update Device List!"));
        return;
    }
    const QStringList Devices = Device->DeviceList();
    if (Devices.isEmpty()) {
        platform::ShowMessage(QStringLiteral("No devices found!"));
        return;
    }
    Device->SetDeviceName(Devices.first().toLatin1());
    if (FUSBDevice.isNull())
        return;
    Device->Connect();
    platform::ProcessMessages();
    platform::Sleep(0);
}

void TVeltronaKV5Dock::UsbSendControlData(const QByteArray& Data)
{
    if (!IsEnabled()) {
        CommandStatus = csFailed;
        platform::ShowMessage(QStringLiteral("Send Error, Dock not Enabled!"));
        return;
    }
    // The command counts as outstanding before the warning is shown, so that a
    // time-out while the message is open still ends the wait for it.
    CommandStatus = csPending;
    if (FUSBDevice->Halted())
        platform::ShowMessage(QStringLiteral("Cant Send, Usb Device is Halted!"));
    TUSBPipe* Pipe = FUSBDevice ? FUSBDevice->Pipes(ControlOutPipe) : nullptr;
    if (Pipe == nullptr) {
        // A device without a control pipe (or gone meanwhile) cannot take a command.
        platform::Trace(QStringLiteral("SendControlData **ERROR** - the device has no pipe 3"));
        CommandStatus = csFailed;
        return;
    }
    Pipe->SendData(Data, static_cast<int>(Data.size()));
}

bool TVeltronaKV5Dock::UsbSendUserData(const QByteArray& Data)
{
    if (TUSBPipe* Pipe = FUSBDevice->Pipes(UserDataOutPipe))
        Pipe->SendData(Data, static_cast<int>(Data.size()));
    return IsEnabled();
}

int TVeltronaKV5Dock::UsbUserDataBufferCount() const
{
    const TUSBPipe* Pipe = FUSBDevice->Pipes(UserDataOutPipe);
    return Pipe != nullptr ? Pipe->OutputBufferCount() : 0;
}

void TVeltronaKV5Dock::OnDeviceData(QObject* Sender, int Pipe, int /*Count*/)
{
    // Data from a device this component is no longer linked to is not ours.
    TUSBDevice* Device = FUSBDevice.data();
    if (Device == nullptr || Sender != Device)
        return;
    if (Pipe != UserDataInPipe && Pipe != ControlInPipe)
        return;
    TUSBPipe* Source = Device->Pipes(Pipe);
    if (Source == nullptr)
        return;
    QByteArray Data;
    Source->GetData(Data);
    if (Pipe == ControlInPipe)
        OnControlData(Data);
    else if (FlashMode)
        CheckFlashAck(Data);
    else
        OnUserData(Data);
}
