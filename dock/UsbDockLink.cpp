#include "dock/UsbDockLink.h"

#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"
#include "usb/UsbDriver.h"

#include <QList>

TUSBDevice* UsbDockLink::Device() const
{
    return FDevice.data();
}

void UsbDockLink::SetDevice(TUSBDevice* Value)
{
    FDevice = Value;
    if (Value == nullptr)
        return;
    Value->SetDeviceType(tpVeltronaKV5);
    TakePipeData(Value);
}

void UsbDockLink::TakePipeData(TUSBDevice* Device)
{
    platform::AssignHandler(Device, &TUSBDevice::OnPipeData, &FContext,
                            [this](QObject* Sender, int Pipe, int /*Count*/) { PipeData(Sender, Pipe); });
}

void UsbDockLink::Open()
{
    TUSBDevice* Device = FDevice.data();
    if (Device == nullptr)
        return;
    TakePipeData(Device);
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
    if (FDevice.isNull())
        return;
    Device->Connect();
    platform::ProcessMessages();
    platform::Sleep(0);
}

void UsbDockLink::Close()
{
    if (FDevice != nullptr)
        FDevice->Disconnect();
}

bool UsbDockLink::IsOpen() const
{
    return FDevice != nullptr && FDevice->IsConnected();
}

bool UsbDockLink::SendControl(const QByteArray& Data)
{
    if (!IsOpen()) {
        platform::ShowMessage(QStringLiteral("Send Error, Dock not Enabled!"));
        return false;
    }
    if (FDevice->Halted())
        platform::ShowMessage(QStringLiteral("Cant Send, Usb Device is Halted!"));
    TUSBPipe* Pipe = FDevice ? FDevice->Pipes(ControlOutPipe) : nullptr;
    if (Pipe == nullptr) {
        // A device without a control pipe (or gone meanwhile) cannot take a command.
        platform::Trace(QStringLiteral("SendControlData **ERROR** - the device has no pipe 3"));
        return false;
    }
    // The slot may still hold an earlier command that a halted device never
    // took: this one waits for it no longer than a command waits for its
    // reply, and is refused when the slot stays busy.
    const int TimeOut = FCommandTimeOut ? FCommandTimeOut() : -1;
    return Pipe->SendData(Data, static_cast<int>(Data.size()), TimeOut) >= 0;
}

void UsbDockLink::SendUserData(const QByteArray& Data)
{
    // Queued: the polling thread writes it; QueuedUserBytes shows it drain.
    if (TUSBPipe* Pipe = FDevice ? FDevice->Pipes(UserDataOutPipe) : nullptr)
        Pipe->SendData(Data, static_cast<int>(Data.size()));
}

bool UsbDockLink::IsSimulatedDock() const
{
    return FDevice != nullptr && kv5usb::CurrentUsbDriver().IsSimulated(FDevice->DeviceName());
}

int UsbDockLink::QueuedUserBytes() const
{
    const TUSBPipe* Pipe = FDevice ? FDevice->Pipes(UserDataOutPipe) : nullptr;
    return Pipe != nullptr ? Pipe->OutputBufferCount() : 0;
}

void UsbDockLink::DiscardUserData()
{
    if (TUSBPipe* Pipe = FDevice ? FDevice->Pipes(UserDataOutPipe) : nullptr)
        Pipe->DiscardOutput();
}

void UsbDockLink::PipeData(QObject* Sender, int Pipe)
{
    // Data from a device this link is no longer linked to is not ours.
    TUSBDevice* Device = FDevice.data();
    if (Device == nullptr || Sender != Device)
        return;
    if (Pipe != UserDataInPipe && Pipe != ControlInPipe)
        return;
    TUSBPipe* Source = Device->Pipes(Pipe);
    if (Source == nullptr)
        return;
    if (Pipe == ControlInPipe) {
        QByteArray Data;
        Source->GetData(Data);
        Raise(FNotify.ControlBytes, Data);
        return;
    }
    // User data block by block, as the dock sent them: the flash
    // acknowledgements are counted per packet, however many of them
    // collected in the pipe before this notification came.
    QList<QByteArray> Blocks;
    Source->GetBlocks(Blocks);
    for (const QByteArray& Block : Blocks) {
        Raise(FNotify.UserBytes, Block);
        // A handler may have unlinked the device or closed the link.
        if (FDevice.data() != Device)
            return;
    }
}
