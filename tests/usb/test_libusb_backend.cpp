// The libusb backend against a scripted dock in a umockdev testbed: the dock
// of tests/usb/umockdev/kv5-dock.umockdev, whose usbfs requests a small dock
// model in this file answers (an "ENQ" on the command endpoint is answered on
// the reply endpoint; an unplug fails what is in flight and everything after).
//
// Runs under umockdev-wrapper (CTest registers it so); elsewhere it skips
// (exit code 77) with the reason.

// GLib before Qt: Qt's keyword macros (signals, slots) clash with GLib's headers.
#include <umockdev.h>

#include "testing/RecordingMessageSink.h"
#include "usb/LibusbUsbDriver.h"
#include "usb/TUSBDevice.h"
#include "usb/TUSBPipe.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QByteArray DockPath =
    QByteArrayLiteral(R"(\\?\usb#vid_f055&pid_4b35#1-3#{d9a037fa-4214-4a73-8055-cd99edded50d})");
const char* const DockDevNode = "/dev/bus/usb/001/005";
const char* const DockSysfs = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";

// The test's own id table: the fictional dock, and the printer left out.
const QByteArray TestIdTable = QByteArrayLiteral("f055:4b35 tpVeltronaKV5\n");

// The descriptor set the dock driver gives: configuration, interface, four
// endpoints; the class-specific descriptor of the device left out.
QByteArray ExpectedDescriptorSet()
{
    return QByteArray::fromHex("09022e0001010080320904000004ff000000"
                               "07050102400000070581024000000705820240000007050202400000");
}

// The dock behind the usbfs requests. Its handler runs on umockdev's thread;
// the test thread reaches its state under Mutex.
struct ScriptedDock {
    std::mutex Mutex;
    std::map<int, QByteArray> Written;             // OUT endpoint -> bytes the host sent
    std::map<int, std::deque<QByteArray>> ToHost;  // IN endpoint -> packets waiting for the host
    std::deque<UMockdevIoctlData*> InFlight;       // submitted IN URBs not yet completed
    std::deque<UMockdevIoctlData*> Completed;      // URBs the host may reap
    bool Unplugged = false;
    int Claims = 0;
    int DetachClaims = 0;
    int Reattaches = 0;                           // kernel driver attached again (USBDEVFS_CONNECT)
    int ClaimError = 0;                           // errno for claiming the interface, 0: it is free
    QByteArray Reply = QByteArrayLiteral("ACK");  // answer to "ENQ" on endpoint 0x02

    ~ScriptedDock()
    {
        for (UMockdevIoctlData* Urb : InFlight)
            umockdev_ioctl_data_unref(Urb);
        for (UMockdevIoctlData* Urb : Completed)
            umockdev_ioctl_data_unref(Urb);
    }

    // Fills in-flight IN URBs from what waits for the host; with Mutex held.
    void DeliverLocked()
    {
        for (auto It = InFlight.begin(); It != InFlight.end();) {
            auto* Urb = reinterpret_cast<usbdevfs_urb*>((*It)->data);
            std::deque<QByteArray>& Waiting = ToHost[Urb->endpoint];
            if (Waiting.empty()) {
                ++It;
                continue;
            }
            // As the host controller does: packets go into the URB until a
            // short (or empty) one ends the transfer or the buffer is full;
            // a URB partly filled waits for the rest.
            bool Ended = false;
            while (!Waiting.empty() && !Ended && Urb->actual_length + 64 <= Urb->buffer_length) {
                const QByteArray Packet = Waiting.front();
                Waiting.pop_front();
                std::memcpy(static_cast<char*>(Urb->buffer) + Urb->actual_length, Packet.constData(),
                            static_cast<std::size_t>(Packet.size()));
                Urb->actual_length += int(Packet.size());
                Ended = Packet.size() < 64;
            }
            if (!Ended && Urb->actual_length + 64 <= Urb->buffer_length) {
                ++It;
                continue;
            }
            Urb->status = 0;
            Completed.push_back(*It);
            It = InFlight.erase(It);
        }
    }

    // Queues Bytes as one transfer: packets of 64 bytes, the last one short,
    // or followed by an empty one when the block fills its last packet.
    void QueueTransferLocked(int Endpoint, const QByteArray& Bytes)
    {
        for (qsizetype At = 0; At < Bytes.size(); At += 64)
            ToHost[Endpoint].push_back(Bytes.mid(At, 64));
        if (Bytes.size() % 64 == 0)
            ToHost[Endpoint].push_back(QByteArray());
    }

    // Queues whole packets with no empty packet after them, as a device that
    // does not end its transfers that way sends them.
    void SendUnended(int Endpoint, const QByteArray& Bytes)
    {
        std::lock_guard Lock(Mutex);
        for (qsizetype At = 0; At < Bytes.size(); At += 64)
            ToHost[Endpoint].push_back(Bytes.mid(At, 64));
        DeliverLocked();
    }

    void Send(int Endpoint, const QByteArray& Bytes)
    {
        std::lock_guard Lock(Mutex);
        QueueTransferLocked(Endpoint, Bytes);
        DeliverLocked();
    }

    QByteArray WrittenTo(int Endpoint)
    {
        std::lock_guard Lock(Mutex);
        return Written[Endpoint];
    }

    // What an unplug does to the device's requests: the URBs in flight end
    // with ESHUTDOWN, everything after fails with ENODEV.
    void Unplug()
    {
        std::lock_guard Lock(Mutex);
        Unplugged = true;
        for (UMockdevIoctlData* Urb : InFlight) {
            auto* U = reinterpret_cast<usbdevfs_urb*>(Urb->data);
            U->status = -ESHUTDOWN;
            U->actual_length = 0;
            Completed.push_back(Urb);
        }
        InFlight.clear();
    }

    static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* Client, ScriptedDock* Dock)
    {
        const gulong Request = umockdev_ioctl_client_get_request(Client);
        UMockdevIoctlData* Arg = umockdev_ioctl_client_get_arg(Client);
        std::lock_guard Lock(Dock->Mutex);

        const bool Reap = Request == USBDEVFS_REAPURB || Request == USBDEVFS_REAPURBNDELAY;
        if (Dock->Unplugged && !(Reap && !Dock->Completed.empty())) {
            umockdev_ioctl_client_complete(Client, -1, ENODEV);
            return TRUE;
        }

        switch (Request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* Caps = umockdev_ioctl_data_resolve(Arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(Caps->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            umockdev_ioctl_data_unref(Caps);
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCONNECT_CLAIM:
            if (Dock->ClaimError != 0) {
                umockdev_ioctl_client_complete(Client, -1, Dock->ClaimError);
                return TRUE;
            }
            ++Dock->DetachClaims;
            ++Dock->Claims;
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        case USBDEVFS_CLAIMINTERFACE:
            if (Dock->ClaimError != 0) {
                umockdev_ioctl_client_complete(Client, -1, Dock->ClaimError);
                return TRUE;
            }
            ++Dock->Claims;
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* Command = umockdev_ioctl_data_resolve(Arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            if (reinterpret_cast<usbdevfs_ioctl*>(Command->data)->ioctl_code == int(USBDEVFS_CONNECT))
                ++Dock->Reattaches;
            umockdev_ioctl_data_unref(Command);
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:
            umockdev_ioctl_client_complete(Client, -1, ENODATA);
            return TRUE;

        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* UrbData = umockdev_ioctl_data_resolve(Arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* Urb = reinterpret_cast<usbdevfs_urb*>(UrbData->data);
            UMockdevIoctlData* Buffer = umockdev_ioctl_data_resolve(UrbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                                    static_cast<gsize>(Urb->buffer_length), nullptr);
            if (Buffer != nullptr)
                umockdev_ioctl_data_unref(Buffer);
            if (Urb->type != USBDEVFS_URB_TYPE_BULK) {
                umockdev_ioctl_data_unref(UrbData);
                umockdev_ioctl_client_complete(Client, -1, EINVAL);
                return TRUE;
            }
            if ((Urb->endpoint & 0x80) != 0) {
                Urb->actual_length = 0;
                Dock->InFlight.push_back(UrbData);
                Dock->DeliverLocked();
            } else {
                const QByteArray Bytes(static_cast<const char*>(Urb->buffer), Urb->buffer_length);
                Dock->Written[Urb->endpoint] += Bytes;
                if (Urb->endpoint == 0x02 && Bytes.startsWith("ENQ"))
                    Dock->QueueTransferLocked(0x82, Dock->Reply);
                Urb->actual_length = Urb->buffer_length;
                Urb->status = 0;
                Dock->Completed.push_back(UrbData);
                Dock->DeliverLocked();
            }
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (Dock->Completed.empty()) {
                umockdev_ioctl_client_complete(Client, -1, EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* UrbData = Dock->Completed.front();
            Dock->Completed.pop_front();
            UMockdevIoctlData* Pointer = umockdev_ioctl_data_resolve(Arg, 0, sizeof(gpointer), nullptr);
            umockdev_ioctl_data_set_ptr(Pointer, 0, UrbData);
            umockdev_ioctl_data_unref(Pointer);
            umockdev_ioctl_data_unref(UrbData);
            umockdev_ioctl_client_complete(Client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            const auto Address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(Arg->data));
            for (auto It = Dock->InFlight.begin(); It != Dock->InFlight.end(); ++It) {
                if ((*It)->client_addr == Address) {
                    reinterpret_cast<usbdevfs_urb*>((*It)->data)->status = -ENOENT;
                    Dock->Completed.push_back(*It);
                    Dock->InFlight.erase(It);
                    umockdev_ioctl_client_complete(Client, 0, 0);
                    return TRUE;
                }
            }
            umockdev_ioctl_client_complete(Client, -1, EINVAL);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }
};

// Waits up to Ms for Condition, letting the GUI thread's events run.
template <typename F>
bool WaitFor(F Condition, int Ms = 3000)
{
    QElapsedTimer Timer;
    Timer.start();
    while (!Condition()) {
        if (Timer.elapsed() > Ms)
            return false;
        QCoreApplication::processEvents();
        QTest::qSleep(2);
    }
    return true;
}

// Reads pipe File until Wanted bytes came or the time is up.
QByteArray ReadUntil(kv5usb::UsbDriver& Driver, kv5usb::UsbDriver::Handle File, int Wanted, int Ms = 3000)
{
    QByteArray Got;
    WaitFor(
        [&] {
            std::uint8_t Piece[64];
            std::uint32_t Read = 0;
            if (Driver.ReadPipe(File, Piece, sizeof Piece, Read))
                Got.append(reinterpret_cast<const char*>(Piece), Read);
            return Got.size() >= Wanted;
        },
        Ms);
    return Got;
}

}  // namespace

class TestLibusbBackend : public QObject {
    Q_OBJECT

    UMockdevTestbed* FTestbed = nullptr;
    UMockdevIoctlBase* FHandler = nullptr;
    std::unique_ptr<ScriptedDock> FDock;
    std::unique_ptr<kv5usb::LibusbUsbDriver> FDriver;
    std::unique_ptr<platform::RecordingMessageSink> FMessages;

    std::unique_ptr<kv5usb::LibusbUsbDriver> NewDriver()
    {
        DockIdTable Table;
        Table.Parse(TestIdTable, QStringLiteral("test table"));
        return std::make_unique<kv5usb::LibusbUsbDriver>(std::move(Table));
    }

    void UnplugDock()
    {
        FDock->Unplug();
        umockdev_testbed_uevent(FTestbed, DockSysfs, "remove");
        umockdev_testbed_remove_device(FTestbed, DockSysfs);
    }

private slots:
    void init()
    {
        FTestbed = umockdev_testbed_new();
        QVERIFY(FTestbed != nullptr);
        FDock = std::make_unique<ScriptedDock>();
        FHandler = umockdev_ioctl_base_new();
        g_signal_connect_after(FHandler, "handle-ioctl", G_CALLBACK(&ScriptedDock::Handle), FDock.get());
        GError* Error = nullptr;
        QVERIFY2(umockdev_testbed_attach_ioctl(FTestbed, DockDevNode, FHandler, &Error),
                 Error != nullptr ? Error->message : "");
        const bool Added = umockdev_testbed_add_from_file(FTestbed, KV5_DOCK_UMOCKDEV, &Error);
        QVERIFY2(Added && Error == nullptr, Error != nullptr ? Error->message : "");
        FDriver = NewDriver();
        QVERIFY2(FDriver->IsAvailable(), qPrintable(FDriver->UnavailableReason()));
        kv5usb::UseUsbDriver(FDriver.get());
        FMessages = std::make_unique<platform::RecordingMessageSink>();
    }

    void cleanup()
    {
        FMessages.reset();
        kv5usb::UseUsbDriver(nullptr);
        FDriver.reset();
        g_clear_object(&FHandler);
        g_clear_object(&FTestbed);
        FDock.reset();
    }

    // The dock is listed under its model's GUID with a path of its port; the
    // printer on the same bus is not, nor is the dock under another model.
    void enumeration()
    {
        QStringList List;
        QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
        QCOMPARE(List, QStringList{QString::fromLatin1(DockPath)});
        QCOMPARE(GetUSBDeviceList(ZRTInterfaceGuid, List), 0);
        QVERIFY(List.isEmpty());

        // The same port gives the same path to another driver (another run).
        auto Second = NewDriver();
        kv5usb::UseUsbDriver(Second.get());
        QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
        QCOMPARE(List, QStringList{QString::fromLatin1(DockPath)});
        kv5usb::UseUsbDriver(FDriver.get());
    }

    // The descriptor request returns the set laid out as the dock driver does,
    // and the walk indexes its one interface and four endpoints.
    void descriptorSet()
    {
        UsbDescriptorBuffer Buffer{};
        TUSBDeviceInfo Info;
        QVERIFY(GetUSBDeviceInfo(DockPath, Buffer, Info));
        const QByteArray Expected = ExpectedDescriptorSet();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(Buffer.data()), Expected.size()), Expected);
        QCOMPARE(Info.Length, 46);
        QCOMPARE(Info.Config, 0);
        QCOMPARE(Info.Interfaces[1], 9);
        QCOMPARE(Info.InterfaceCount, 1);
        QCOMPARE(Info.EndpointCount, 4);
        QCOMPARE(Info.Endpoints[0], 18);
        QCOMPARE(Info.Endpoints[3], 39);
        QCOMPARE(Info.End, 46);

        // A path of no dock: the message, false.
        QVERIFY(!GetUSBDeviceInfo(DockPath + "x", Buffer, Info));
        QCOMPARE(FMessages->Messages(), QStringList{QStringLiteral("Failed to open device")});
    }

    // Pipes follow the endpoints in descriptor order: 0 OUT, 1 IN, 2 IN, 3 OUT;
    // opening them claims interface 0 (detaching a kernel driver); there is no
    // pipe 4.
    void pipesInDescriptorOrder()
    {
        kv5usb::UsbDriver& Driver = *FDriver;
        std::vector<kv5usb::UsbDriver::Handle> Pipes;
        for (int i = 0; i < 4; ++i) {
            Pipes.push_back(Driver.OpenPipe(DockPath + "\\\\PIPE0" + QByteArray::number(i)));
            QVERIFY2(Pipes.back() != kv5usb::UsbDriver::InvalidHandle, qPrintable(QString::number(i)));
        }
        {
            std::lock_guard Lock(FDock->Mutex);
            QCOMPARE(FDock->Claims, 1);
            QCOMPARE(FDock->DetachClaims, 1);
        }
        QCOMPARE(Driver.OpenPipe(DockPath + "\\\\PIPE04"), kv5usb::UsbDriver::InvalidHandle);
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_FILE_NOT_FOUND));

        const bool In[] = {false, true, true, false};
        for (int i = 0; i < 4; ++i) {
            std::uint8_t Byte = 0x55;
            std::uint32_t Count = 0;
            const bool Read = Driver.ReadPipe(Pipes[std::size_t(i)], &Byte, 1, Count);
            QCOMPARE(Read, In[i]);
            if (!In[i])
                QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_INVALID_PARAMETER));
            const bool Wrote = Driver.WritePipe(Pipes[std::size_t(i)], &Byte, 1, Count);
            QCOMPARE(Wrote, !In[i]);
        }
        QCOMPARE(FDock->WrittenTo(0x01), QByteArray("\x55"));
        QCOMPARE(FDock->WrittenTo(0x02), QByteArray("\x55"));
        for (auto Pipe : Pipes)
            QVERIFY(Driver.ClosePipe(Pipe));
        // The last pipe gone, the interface is released and the kernel driver
        // may have it back.
        std::lock_guard Lock(FDock->Mutex);
        QCOMPARE(FDock->Reattaches, 1);
    }

    // Another program holds the interface: the pipe does not open, error 32
    // (sharing violation); once it is free, the pipe opens.
    void interfaceHeldElsewhere()
    {
        {
            std::lock_guard Lock(FDock->Mutex);
            FDock->ClaimError = EBUSY;
        }
        QCOMPARE(FDriver->OpenPipe(DockPath + "\\\\PIPE02"), kv5usb::UsbDriver::InvalidHandle);
        QCOMPARE(kv5usb::GetLastUsbError(), 32u);
        {
            std::lock_guard Lock(FDock->Mutex);
            FDock->ClaimError = 0;
        }
        const auto Pipe = FDriver->OpenPipe(DockPath + "\\\\PIPE02");
        QVERIFY(Pipe != kv5usb::UsbDriver::InvalidHandle);
        QVERIFY(FDriver->ClosePipe(Pipe));
    }

    // "ENQ" on the command pipe, the dock's reply read back from the reply
    // pipe; a read with nothing waiting returns 0 bytes at once; a reply longer
    // than a packet arrives whole and in order.
    void commandRoundTrip()
    {
        kv5usb::UsbDriver& Driver = *FDriver;
        const auto Commands = Driver.OpenPipe(DockPath + "\\\\PIPE03");
        const auto Replies = Driver.OpenPipe(DockPath + "\\\\PIPE02");
        QVERIFY(Commands != kv5usb::UsbDriver::InvalidHandle && Replies != kv5usb::UsbDriver::InvalidHandle);

        std::uint8_t Piece[64];
        std::uint32_t Read = 99;
        QElapsedTimer Timer;
        Timer.start();
        QVERIFY(Driver.ReadPipe(Replies, Piece, sizeof Piece, Read));
        QCOMPARE(Read, 0u);
        QVERIFY(Timer.elapsed() < 1000);

        std::uint32_t Written = 0;
        QVERIFY(Driver.WritePipe(Commands, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Written));
        QCOMPARE(Written, 3u);
        QCOMPARE(FDock->WrittenTo(0x02), QByteArray("ENQ"));
        QCOMPARE(ReadUntil(Driver, Replies, 3), QByteArray("ACK"));

        QByteArray Long;
        for (int i = 0; i < 150; ++i)
            Long.append(char(i));
        FDock->Send(0x82, Long);
        QCOMPARE(ReadUntil(Driver, Replies, int(Long.size())), Long);

        // Blocks queued back to back are read packet by packet, never joined,
        // so the reader sees where each ends: "ACK", then 64 bytes and the
        // empty packet that ends a block of whole packets, then "EVT".
        const QByteArray Whole(64, 'w');
        FDock->Send(0x82, "ACK");
        FDock->Send(0x82, Whole);
        FDock->Send(0x82, "EVT");
        QList<QByteArray> Reads;
        bool ReadFailed = false;
        QVERIFY(WaitFor([&] {
            std::uint8_t Chunk[64];
            std::uint32_t Count = 0;
            ReadFailed = ReadFailed || !Driver.ReadPipe(Replies, Chunk, sizeof Chunk, Count);
            if (Count > 0 || !Reads.isEmpty())
                Reads << QByteArray(reinterpret_cast<const char*>(Chunk), int(Count));
            return ReadFailed || (Reads.size() >= 2 && Reads.last() == "EVT");
        }));
        QVERIFY(!ReadFailed);
        // Reads that found nothing yet may come between the packets; the
        // empty packet comes right after the whole one.
        QCOMPARE(Reads.first(), QByteArray("ACK"));
        const qsizetype At = Reads.indexOf(Whole);
        QVERIFY(At > 0);
        QCOMPARE(Reads.at(At + 1), QByteArray());
        QCOMPARE(Reads.count(Whole), 1);

        // A block of whole packets that the dock does not end with an empty
        // packet still comes (after the transfer's time-out).
        FDock->SendUnended(0x82, Whole + Whole);
        QCOMPARE(ReadUntil(Driver, Replies, 128), Whole + Whole);

        QVERIFY(Driver.ClosePipe(Commands));
        QVERIFY(Driver.ClosePipe(Replies));
    }

    // A wait for input sleeps until the dock sends, is woken, times out, or
    // the dock goes; then a read tells which.
    void waitForInput()
    {
        kv5usb::UsbDriver& Driver = *FDriver;
        const auto Replies = Driver.OpenPipe(DockPath + "\\\\PIPE02");
        QVERIFY(Replies != kv5usb::UsbDriver::InvalidHandle);
        std::atomic<bool> Wake{false};

        QVERIFY(!Driver.WaitForInput(&Replies, 1, Wake, 50));  // nothing comes

        std::thread Dock([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            FDock->Send(0x82, "EVT");
        });
        QVERIFY(Driver.WaitForInput(&Replies, 1, Wake, 5000));
        Dock.join();
        QCOMPARE(ReadUntil(Driver, Replies, 3, 0), QByteArray("EVT"));

        std::thread Waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Wake.store(true);
            Driver.WakeInputWaits();
        });
        QVERIFY(Driver.WaitForInput(&Replies, 1, Wake, -1));
        Waker.join();
        Wake.store(false);

        std::thread Unplug([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            UnplugDock();
        });
        QVERIFY(Driver.WaitForInput(&Replies, 1, Wake, 5000));
        Unplug.join();
        std::uint8_t Piece[64];
        std::uint32_t Read = 0;
        QVERIFY(!Driver.ReadPipe(Replies, Piece, sizeof Piece, Read));
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));
        QVERIFY(Driver.ClosePipe(Replies));

        const kv5usb::UsbDriver::Handle Closed = Replies;
        QVERIFY(Driver.WaitForInput(&Closed, 1, Wake, 5000));  // a closed file: at once
    }

    // Unplugged: reads and writes fail with "device not connected" and the
    // dock is no longer listed.
    void unplugFailsThePipes()
    {
        kv5usb::UsbDriver& Driver = *FDriver;
        const auto Commands = Driver.OpenPipe(DockPath + "\\\\PIPE03");
        const auto Replies = Driver.OpenPipe(DockPath + "\\\\PIPE02");
        QVERIFY(Commands != kv5usb::UsbDriver::InvalidHandle && Replies != kv5usb::UsbDriver::InvalidHandle);

        UnplugDock();
        std::uint32_t Error = 0;
        QVERIFY(WaitFor([&] {
            std::uint8_t Piece[64];
            std::uint32_t Read = 0;
            if (Driver.ReadPipe(Replies, Piece, sizeof Piece, Read))
                return false;
            Error = kv5usb::GetLastUsbError();
            return true;
        }));
        QCOMPARE(Error, std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));

        std::uint32_t Written = 0;
        QVERIFY(!Driver.WritePipe(Commands, reinterpret_cast<const std::uint8_t*>("ENQ"), 3, Written));
        QCOMPARE(kv5usb::GetLastUsbError(), std::uint32_t(kv5usb::USB_ERROR_DEVICE_NOT_CONNECTED));

        QStringList List;
        QCOMPARE(GetUSBDeviceList(VeltronaKV5InterfaceGuid, List), 0);
        QVERIFY(List.isEmpty());
        QCOMPARE(Driver.OpenPipe(DockPath + "\\\\PIPE02"), kv5usb::UsbDriver::InvalidHandle);

        QVERIFY(Driver.ClosePipe(Commands));
        QVERIFY(Driver.ClosePipe(Replies));
    }

    // The device component on the libusb backend: listed, its four pipes made,
    // connected and polled; "ENQ" goes out on pipe 3 and the reply comes in on
    // pipe 2, each block the dock sent as one; unplugging the dock raises OnDeviceRemoved and disconnects.
    void deviceComponentRoundTripAndUnplug()
    {
        TUSBDevice Device;
        Device.SetUseWindowsMsgs(true);
        Device.SetDeviceType(tpVeltronaKV5);
        QCOMPARE(Device.DeviceList(), QStringList{QString::fromLatin1(DockPath)});
        Device.SetDeviceName(DockPath);
        QCOMPARE(Device.PipeCount(), 4);

        QList<QByteArray> Received;  // the blocks of pipe 2
        int Removed = 0;
        connect(&Device, &TUSBDevice::OnPipeData, &Device, [&](QObject*, int Pipe, int) {
            QList<QByteArray> Blocks;
            Device.Pipes(Pipe)->GetBlocks(Blocks);
            if (Pipe == 2)
                Received += Blocks;
        });
        connect(&Device, &TUSBDevice::OnDeviceRemoved, &Device, [&](QObject*) { ++Removed; });

        QVERIFY(Device.Connect());
        Device.SetHalted(false);
        QCOMPARE(Device.Pipes(3)->SendData(QByteArrayLiteral("ENQ"), 3), 3);
        QVERIFY(WaitFor([&] { return !Received.isEmpty(); }));
        QCOMPARE(Received, QList<QByteArray>{"ACK"});
        QCOMPARE(FDock->WrittenTo(0x02), QByteArray("ENQ"));

        // Two messages sent back to back reach the dock link as two blocks.
        const QByteArray Event(70, 'e');
        FDock->Send(0x82, Event);
        FDock->Send(0x82, "EVT");
        QVERIFY(WaitFor([&] { return Received.size() >= 3; }));
        QCOMPARE(Received, (QList<QByteArray>{"ACK", Event, "EVT"}));

        UnplugDock();
        QVERIFY(WaitFor([&] { return Removed > 0 && !Device.IsConnected(); }));
        QVERIFY(Device.DeviceList().isEmpty());
        QVERIFY(FMessages->Messages().isEmpty());
    }
};

int main(int argc, char** argv)
{
    // The check holds only once a testbed has set up its folder.
    UMockdevTestbed* Probe = umockdev_testbed_new();
    const bool Mocked = Probe != nullptr && umockdev_in_mock_environment();
    g_clear_object(&Probe);
    if (!Mocked) {
        std::fprintf(stderr,
                     "SKIP: test_libusb_backend needs umockdev; run it as "
                     "\"umockdev-wrapper test_libusb_backend\" (CTest does so where umockdev is installed)\n");
        return 77;
    }
    QCoreApplication App(argc, argv);
    TestLibusbBackend Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "test_libusb_backend.moc"
