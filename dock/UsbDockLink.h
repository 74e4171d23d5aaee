#pragma once

#include "dock/DockLink.h"

#include <QObject>
#include <QPointer>

#include <functional>

class TUSBDevice;

// The dock over USB: a borrowed TUSBDevice with its pipes 0 (user data out),
// 1 (user data in), 2 (control in) and 3 (control out). The device polls the
// pipes on its own thread and raises their data on the component's thread.
class UsbDockLink final : public DockLink {
public:
    // CommandTimeOut gives the command time-out in ms: a command waits no
    // longer than that for the control pipe to take it.
    explicit UsbDockLink(std::function<int()> CommandTimeOut = {})
        : FCommandTimeOut(std::move(CommandTimeOut))
    { }
    ~UsbDockLink() override = default;

    // The linked device; nullptr when there is none, also once it has been destroyed.
    TUSBDevice* Device() const;
    // Links Value (nullptr: none). A device is set up for a KV5 dock and its
    // pipe data comes here; a device linked before keeps that handler.
    void SetDevice(TUSBDevice* Value);

    void Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool SendControl(const QByteArray& Data) override;
    void SendUserData(const QByteArray& Data) override;
    int QueuedUserBytes() const override;
    // The driver says so for the device (the libusb driver never does).
    bool IsSimulatedDock() const override;
    void DiscardUserData() override;
    bool IsUsb() const override { return true; }

    // One pipe-data notification: blocks from the input pipes of the linked
    // device are taken and reported; anything else is left alone.
    void PipeData(QObject* Sender, int Pipe);

    static constexpr int UserDataOutPipe = 0;
    static constexpr int UserDataInPipe = 1;
    static constexpr int ControlInPipe = 2;
    static constexpr int ControlOutPipe = 3;

private:
    void TakePipeData(TUSBDevice* Device);

    std::function<int()> FCommandTimeOut;
    QPointer<TUSBDevice> FDevice;
    // Receiver of the devices' pipe data: the handlers end with the link.
    QObject FContext;
};
