// The USB link to the simulated dock on the virtual bus: the median
// ExecuteCommand round trip, a whole upload next to its fixed-wait floor, and
// the processor time the device's polling thread burns while the link is open
// and idle.
//
// The simulated dock runs on a thread of its own, as a real dock would.

#include "RoundTrip.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Wait.h"
#include "sim/UsbDockSimulator.h"
#include "testing/FirmwareImage.h"
#include "testing/VirtualUsbBus.h"
#include "usb/TUSBDevice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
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

template <typename F>
void OnSimThread(QObject* sim, F f)
{
    QMetaObject::invokeMethod(sim, f, Qt::BlockingQueuedConnection);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;

    platform::VirtualUsbBus bus;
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

    // Round trip.
    const RoundTrips trips = TimeRoundTrips(dock, rounds);

    // Idle link: the GUI thread sleeps, the polling thread keeps polling.
    const double cpuBefore = ProcessCpuSeconds();
    QElapsedTimer idle;
    idle.start();
    platform::Sleep(2000);
    const double idleCpuPerSecond = (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(idle.elapsed()) / 1000.0);

    // Upload.
    QTemporaryDir dir;
    FirmwareImage firmware;
    firmware.Seed = 5;
    const QByteArray image = firmware.Build();
    dock.FlashFileName = dir.filePath(QStringLiteral("firmware.bin"));
    {
        QFile file(dock.FlashFileName);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            return 1;
    }
    QElapsedTimer clock;
    clock.start();
    const bool loaded = dock.LoadKernel();
    const qint64 kernelMs = clock.elapsed();
    const bool programmed = loaded && dock.ProgramFlash();
    const qint64 wallMs = clock.elapsed();
    QByteArray received;
    OnSimThread(&anchor, [&] { received = simulated->dock().imageSha256(); });
    const bool identical = received == QCryptographicHash::hash(image, QCryptographicHash::Sha256);

    std::printf("USB link to the simulated dock (virtual bus, real pacing)\n");
    std::printf("  ExecuteCommand round trip, %d commands (%d failed): median %.1f us, 90th percentile %.1f us\n",
                rounds, trips.Failed, trips.Median(), trips.Percentile90());
    std::printf("  idle link, polling thread: %.2f s of processor time per second (%.0f%% of a core)\n",
                idleCpuPerSecond, idleCpuPerSecond * 100.0);
    std::printf("  upload: kernel %s, flash %s, image at the dock %s\n", loaded ? "loaded" : "FAILED",
                programmed ? "programmed" : "FAILED", identical ? "identical (SHA-256)" : "DIFFERENT");
    const int floorMs = ProtocolFloorMs();
    std::printf("  upload wall time %lld ms (kernel load %lld ms), fixed-wait floor %d ms, ratio %.3f\n",
                static_cast<long long>(wallMs), static_cast<long long>(kernelMs), floorMs,
                static_cast<double>(wallMs) / floorMs);

    dock.EnableDock(false);
    dock.SetUSBDevice(nullptr);
    OnSimThread(&anchor, [&] { delete simulated; });
    dockThread.quit();
    dockThread.wait();
    platform::InstallUsbDriver(nullptr);
    return trips.Failed == 0 && loaded && programmed && identical ? 0 : 1;
}
