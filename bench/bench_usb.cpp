// The USB link to the simulated dock on the virtual bus: the median
// ExecuteCommand round trip, the processor time the device's polling thread
// burns while the link is open and idle, and whole uploads next to their
// floor, once with the bus moving bytes at memory speed and once paced like
// full-speed USB (one 64-byte packet per 1 ms frame). The simulated dock
// acknowledges the image at line rate, in 8-byte packets.
//
// The simulated dock runs on a thread of its own, as a real dock would.
//
// With a real dock plugged in, the libusb backend is measured too (idle cost
// and the round trip of a read-only command); otherwise it says so.
//
// Exit code: 0 when every command, load and upload on the virtual bus
// succeeded and the dock holds the image; 1 otherwise.

#include "RoundTrip.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Wait.h"
#include "sim/UsbDockSimulator.h"
#include "testing/FirmwareImage.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QByteArray DockPath = "\\\\?\\usb#vid_1fc9&pid_0103#bench#{d9a037fa-4214-4a73-8055-cd99edded50d}";

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The fixed waits of one upload over USB, in milliseconds: the kernel's two
// settling times and the pause before the erase. (Draining the queue is
// polled, not fixed.)
int ProtocolFloorMs()
{
    return 101 * 10 + 31 * 100 + 1000;
}

// The virtual bus, optionally paced like full-speed USB: frames start every
// 1 ms on a fixed grid, and each packet the host writes goes out at the start
// of the next frame that no packet has taken yet. Counts the packets written.
class PacedBus : public platform::VirtualUsbBus {
public:
    std::atomic<bool> FullSpeed{false};
    std::atomic<int> Packets{0};

    bool WritePipe(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override
    {
        ++Packets;
        if (FullSpeed.load()) {
            using Clock = std::chrono::steady_clock;
            Clock::time_point frame;
            {
                std::lock_guard lock(FFrameLock);
                const auto now = Clock::now();
                if (FEpoch == Clock::time_point{})
                    FEpoch = now;
                // The first frame boundary after now, or the one after the last packet's.
                const auto sinceEpoch = std::chrono::ceil<std::chrono::milliseconds>(now - FEpoch);
                FLastFrame = std::max(FLastFrame + std::chrono::milliseconds(1), FEpoch + sinceEpoch);
                frame = FLastFrame;
            }
            std::this_thread::sleep_until(frame);
        }
        return VirtualUsbBus::WritePipe(File, Data, Length, Written);
    }

private:
    std::mutex FFrameLock;
    std::chrono::steady_clock::time_point FEpoch{};
    std::chrono::steady_clock::time_point FLastFrame{};
};

template <typename F>
void OnSimThread(QObject* sim, F f)
{
    QMetaObject::invokeMethod(sim, f, Qt::BlockingQueuedConnection);
}

struct UploadRun {
    bool Loaded = false;
    bool Programmed = false;
    bool Identical = false;
    int Acks = 0;
    qint64 WallMs = 0;
    int Packets = 0;
};

// One whole upload (kernel load and flash programming) against a fresh
// simulated dock at Path, acknowledging at line rate.
UploadRun Upload(PacedBus& bus, QObject& anchor, const QByteArray& path, const QString& firmwareFile,
                 const QByteArray& image)
{
    sim::UsbDockSimulator* simulated = nullptr;
    OnSimThread(&anchor, [&] {
        simulated = new sim::UsbDockSimulator(bus, path);
        simulated->setAckPacing(sim::UsbDockSimulator::AckPacing::LineRate);
        simulated->plug();
    });
    UploadRun run;
    {
        TUSBDevice device;
        device.SetUseWindowsMsgs(true);
        TVeltronaKV5Dock dock;
        dock.SetUSBDevice(&device);
        device.SetDeviceName(path);
        dock.EnableDock(true);
        if (dock.IsEnabled()) {
            device.SetHalted(false);
            dock.FlashFileName = firmwareFile;
            const int packetsBefore = bus.Packets.load();
            QElapsedTimer clock;
            clock.start();
            run.Loaded = dock.LoadKernel();
            run.Programmed = run.Loaded && dock.ProgramFlash();
            run.WallMs = clock.elapsed();
            run.Packets = bus.Packets.load() - packetsBefore;
            run.Acks = dock.FlashAckCount;
        }
        dock.EnableDock(false);
        dock.SetUSBDevice(nullptr);
    }
    QByteArray received;
    OnSimThread(&anchor, [&] {
        received = simulated->dock().imageSha256();
        delete simulated;
    });
    run.Identical = received == QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    return run;
}

void PrintUpload(const char* title, const UploadRun& run, int floorMs)
{
    std::printf("  upload, %s: kernel %s, flash %s, image at the dock %s, %d acknowledgement bytes\n", title,
                run.Loaded ? "loaded" : "FAILED", run.Programmed ? "programmed" : "FAILED",
                run.Identical ? "identical (SHA-256)" : "DIFFERENT", run.Acks);
    std::printf("    wall time %lld ms, floor %d ms, ratio %.3f (target <= 1.05)\n", static_cast<long long>(run.WallMs),
                floorMs, static_cast<double>(run.WallMs) / floorMs);
}

// The real-dock backend: with a dock plugged in, the idle cost of its open
// link and the round trip of a read-only command ("GFD", the firmware date).
// Nothing is written to the dock's memory.
void RealDockBackend(int rounds)
{
    const usbbackend::Choice choice = usbbackend::ChooseUsbBackend(QStringLiteral("libusb"));
    if (!choice.Ok) {
        std::printf("USB backend libusb: not available here (%s)\n", qPrintable(choice.Message));
        usbbackend::UseUsbDriver(nullptr);
        return;
    }
    QStringList docks;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, docks);
    if (docks.isEmpty()) {
        std::printf("USB backend libusb: no dock plugged in, nothing measured\n");
        usbbackend::UseUsbDriver(nullptr);
        return;
    }
    std::printf("USB backend libusb: dock %s\n", qPrintable(docks.first()));
    {
        TUSBDevice device;
        device.SetUseWindowsMsgs(true);
        TVeltronaKV5Dock dock;
        dock.SetUSBDevice(&device);
        dock.EnableDock(true);
        if (!dock.IsEnabled()) {
            std::printf("  the link did not open\n");
        } else {
            device.SetHalted(false);
            std::vector<double> micros;
            int failed = 0;
            QByteArray date;
            for (int i = 0; i < std::min(rounds, 200); ++i) {
                QElapsedTimer clock;
                clock.start();
                if (!dock.GetFlashDateTime(date))
                    ++failed;
                micros.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
            }
            std::sort(micros.begin(), micros.end());
            const double cpuBefore = ProcessCpuSeconds();
            QElapsedTimer idle;
            idle.start();
            platform::Sleep(2000);
            const double perSecond = (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(idle.elapsed()) / 1000.0);
            std::printf("  GetFlashDateTime round trip, %zu commands (%d failed): median %.1f us\n", micros.size(),
                        failed, micros[micros.size() / 2]);
            std::printf("  idle link: %.4f s of processor time per second (%.2f%% of a core; target < 2%%)\n",
                        perSecond, perSecond * 100.0);
        }
        dock.EnableDock(false);
        dock.SetUSBDevice(nullptr);
    }
    usbbackend::UseUsbDriver(nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::printf("usage: bench_usb [ROUNDS]\n"
                    "  Round trip over ROUNDS commands (default 2000), idle cost of an open link and two\n"
                    "  uploads (memory speed, full-speed pacing) against the simulated dock on the\n"
                    "  virtual USB bus; with a dock plugged in, the idle cost and a read-only round trip\n"
                    "  over the libusb backend. Exit code 0 when everything on the virtual bus succeeded,\n"
                    "  1 otherwise.\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;

    PacedBus bus;
    platform::InstallUsbDriver(&bus);

    QThread dockThread;
    dockThread.start();
    sim::UsbDockSimulator* simulated = nullptr;
    QObject anchor;
    anchor.moveToThread(&dockThread);
    OnSimThread(&anchor, [&] {
        simulated = new sim::UsbDockSimulator(bus, DockPath);
        simulated->dock().setReply("TEM", sim::Reply::ack());
        simulated->plug();
    });

    std::printf("USB link to the simulated dock (backend: virtual bus, real pacing)\n");
    std::fflush(stdout);
    RoundTrips trips;
    double idleCpuPerSecond = 0;
    {
        TUSBDevice device;
        device.SetUseWindowsMsgs(true);
        TVeltronaKV5Dock dock;
        dock.SetUSBDevice(&device);
        dock.EnableDock(true);
        if (!dock.IsEnabled()) {
            std::fprintf(stderr, "USB link to the simulated dock did not open\n");
            return 1;
        }
        device.SetHalted(false);

        trips = TimeRoundTrips(dock, rounds);

        // Idle link: the GUI thread sleeps, the polling thread has nothing to move.
        const double cpuBefore = ProcessCpuSeconds();
        QElapsedTimer idle;
        idle.start();
        platform::Sleep(2000);
        idleCpuPerSecond = (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(idle.elapsed()) / 1000.0);
        dock.EnableDock(false);
        dock.SetUSBDevice(nullptr);
    }
    OnSimThread(&anchor, [&] { delete simulated; });
    std::printf("  ExecuteCommand round trip, %d commands (%d failed): median %.1f us, 90th percentile %.1f us\n",
                rounds, trips.Failed, trips.Median(), trips.Percentile90());
    std::printf("  idle link: %.4f s of processor time per second (%.2f%% of a core; target < 2%%)\n", idleCpuPerSecond,
                idleCpuPerSecond * 100.0);
    std::fflush(stdout);

    QTemporaryDir dir;
    FirmwareImage firmware;
    firmware.Seed = 5;
    const QByteArray image = firmware.Build();
    const QString firmwareFile = dir.filePath(QStringLiteral("firmware.bin"));
    {
        QFile file(firmwareFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            return 1;
    }

    bus.FullSpeed = false;
    const UploadRun memory = Upload(bus, anchor, DockPath + "-memory", firmwareFile, image);
    PrintUpload("memory speed", memory, ProtocolFloorMs());
    std::fflush(stdout);
    bus.FullSpeed = true;
    const UploadRun paced = Upload(bus, anchor, DockPath + "-fullspeed", firmwareFile, image);
    // Floor: the fixed waits plus one 1 ms frame for every packet written.
    PrintUpload("full-speed pacing", paced, ProtocolFloorMs() + paced.Packets);

    dockThread.quit();
    dockThread.wait();
    platform::InstallUsbDriver(nullptr);
    std::fflush(stdout);
    RealDockBackend(rounds);
    const bool uploadsOk = memory.Programmed && memory.Identical && paced.Programmed && paced.Identical;
    return trips.Failed == 0 && uploadsOk ? 0 : 1;
}
