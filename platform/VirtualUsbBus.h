#pragma once

#include "platform/UsbDriver.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// An in-process USB bus standing in for the driver, for tests and simulation.
// Devices are plugged in with a class GUID, an interface path and a
// configuration descriptor set; each endpoint is a pipe file with a byte queue.
// OUT pipes (host to device) hand what the host writes to the device's
// handler; IN pipes return what the device side queued, at most the requested
// length per read, 0 bytes when nothing waits.
//
// Thread-safe: the host side (GUI and polling threads) and the device side may
// call it from any thread.
class VirtualUsbBus : public UsbDriver {
public:
    // Called with bytes the host wrote to an OUT pipe, on the writing thread.
    using OutHandler = std::function<void(int Pipe, const QByteArray& Bytes)>;

    struct Faults {
        bool EnumerationFails = false;      // GetClassDevices returns InvalidSet
        bool DetailUnreadable = false;      // this device's path cannot be read during enumeration
        bool DeviceOpenFails = false;       // CreateFile on the device path fails
        bool IoControlFails = false;        // the descriptor request fails
        int PipeOpenFails = -1;             // this pipe's file cannot be opened
        int ReadFailsOnPipe = -1;           // reads of this pipe fail ...
        std::uint32_t ReadError = USB_ERROR_GEN_FAILURE;  // ... with this code
        int ReadFailsAfter = 0;             // ... after this many good reads
        int WriteFailsOnPipe = -1;          // writes to this pipe fail ...
        std::uint32_t WriteError = USB_ERROR_GEN_FAILURE;
        int ShortWritePipe = -1;            // writes to this pipe move at most ShortWriteBytes
        int ShortWriteBytes = 0;            // (0: a write that succeeds but moves nothing)
    };

    VirtualUsbBus();
    ~VirtualUsbBus() override;

    // The default descriptor set: one interface with four bulk endpoints, pipe 0
    // OUT, 1 IN, 2 IN, 3 OUT, wMaxPacketSize MaxPacket.
    static QByteArray DefaultDescriptors(std::uint16_t MaxPacket = 64);

    // Plugs a device in (listed by enumeration from now on). Descriptors may be
    // any bytes, malformed ones included. Returns false if Path is taken.
    bool Plug(const QUuid& Guid, const QByteArray& Path, const QByteArray& Descriptors = DefaultDescriptors());
    // Unplugs it: no longer listed, open handles fail with ERROR_DEVICE_NOT_CONNECTED.
    void Unplug(const QByteArray& Path);
    bool IsPlugged(const QByteArray& Path) const;

    void SetFaults(const QByteArray& Path, const Faults& F);
    void SetOutHandler(const QByteArray& Path, OutHandler Handler);

    // --- device side --------------------------------------------------------
    // Queues bytes for the host on IN pipe Pipe.
    void DeviceSend(const QByteArray& Path, int Pipe, const QByteArray& Bytes);
    // Bytes queued on IN pipe Pipe and not yet read by the host.
    qsizetype Pending(const QByteArray& Path, int Pipe) const;
    // Everything the host wrote to OUT pipe Pipe so far.
    QByteArray Written(const QByteArray& Path, int Pipe) const;
    // Pipe files of the device that are open now.
    int OpenPipeCount(const QByteArray& Path) const;

    // --- UsbDriver ----------------------------------------------------------
    DeviceInfoSet GetClassDevices(const QUuid& Guid) override;
    bool EnumDeviceInterface(DeviceInfoSet Set, std::uint32_t Index) override;
    bool GetDeviceInterfacePath(DeviceInfoSet Set, std::uint32_t Index, QByteArray& Path) override;
    void DestroyDeviceInfoList(DeviceInfoSet Set) override;
    Handle CreateFile(const QByteArray& Path) override;
    bool DeviceIoControl(Handle File, std::uint32_t Code, std::uint8_t* Buffer, std::uint32_t InSize,
                         std::uint32_t OutSize, std::uint32_t& Returned) override;
    bool ReadFile(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override;
    bool WriteFile(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override;
    bool CloseHandle(Handle File) override;

private:
    struct Device;
    struct OpenFile;

    mutable std::mutex FMutex;
    std::map<QByteArray, std::shared_ptr<Device>> FDevices;  // by path, in plug order via FOrder
    QList<QByteArray> FOrder;
    std::map<Handle, OpenFile> FFiles;
    std::map<DeviceInfoSet, QList<QByteArray>> FSets;
    Handle FNextHandle = 1;
    DeviceInfoSet FNextSet = 1;
};

}  // namespace platform
