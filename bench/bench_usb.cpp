// The USB link to the simulated dock on the virtual bus: the median
// ExecuteCommand round trip, the processor time the device's polling thread
// burns while the link is open and idle, and whole uploads next to their
// floor, once with the bus moving bytes at memory speed and once paced like
// full-speed USB (one 64-byte packet per 1 ms frame). The simulated dock
// acknowledges the image at line rate, in 8-byte packets.
//
// The simulated dock runs on a thread of its own, as a real dock would.
//
// The same link figures (round trip, idle cost) for the other backends: "sim"
// against a kv5-dock-sim --usb process of its own (another process, as in
// use; the idle cost counted is this process's alone), and libusb with a real
// dock plugged in; otherwise it says no dock is there. Both time the
// read-only "GFD" (the firmware date). Over sim also the connect: the median
// time EnableDock takes to open the four pipes and settle, against the
// component's settling time plus 10 ms.
//
// Exit code: 0 when every command, load and upload on the virtual bus
// succeeded and the dock holds the image; 1 otherwise.

#include "RoundTrip.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Wait.h"
#include "sim/UsbDockSimulator.h"
#include "testing/VirtualBusDevicePort.h"
#include "testing/VirtualUsbBus.h"
#include "tools/FirmwareImage.h"
#include "usb/SimulatedUsbProtocol.h"
#include "usb/TUSBDevice.h"
#include "usb/USB.h"
#include "usb/UsbBackendChoice.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
class PacedBus : public kv5usb::VirtualUsbBus {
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
        simulated = new sim::VirtualBusDockSimulator(bus, path);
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

// What an open link costs on the installed driver: the round trip of one
// command, timed Rounds times after a warm-up, and the processor time this
// process burns per second while the link is open and idle (the GUI thread
// asleep, the polling thread with nothing to move). The dock is the first
// one the driver lists.
struct LinkCost {
    bool Opened = false;
    RoundTrips Trips;
    double IdleCpuPerSecond = 0;
};

using Command = std::function<bool(TVeltronaKV5Dock&)>;

LinkCost MeasureLink(int rounds, const Command& command)
{
    LinkCost cost;
    TUSBDevice device;
    device.SetUseWindowsMsgs(true);
    TVeltronaKV5Dock dock;
    dock.SetUSBDevice(&device);
    dock.EnableDock(true);
    if (dock.IsEnabled()) {
        cost.Opened = true;
        device.SetHalted(false);
        for (int i = 0; i < std::min(rounds, 100); ++i)
            command(dock);
        cost.Trips.Micros.reserve(static_cast<std::size_t>(rounds));
        QElapsedTimer clock;
        for (int i = 0; i < rounds; ++i) {
            clock.start();
            if (!command(dock))
                ++cost.Trips.Failed;
            cost.Trips.Micros.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
        }
        std::sort(cost.Trips.Micros.begin(), cost.Trips.Micros.end());

        const double cpuBefore = ProcessCpuSeconds();
        QElapsedTimer idle;
        idle.start();
        platform::Sleep(2000);
        cost.IdleCpuPerSecond = (ProcessCpuSeconds() - cpuBefore) / (static_cast<double>(idle.elapsed()) / 1000.0);
    }
    dock.EnableDock(false);
    dock.SetUSBDevice(nullptr);
    return cost;
}

void PrintLink(const char* commandName, int rounds, const LinkCost& cost)
{
    if (!cost.Opened) {
        std::printf("  the link did not open\n");
        return;
    }
    std::printf("  %s round trip, %d commands (%d failed): median %.1f us, 90th percentile %.1f us\n", commandName,
                rounds, cost.Trips.Failed, cost.Trips.Median(), cost.Trips.Percentile90());
    std::printf("  idle link: %.4f s of processor time per second (%.2f%% of a core; target < 2%%)\n",
                cost.IdleCpuPerSecond, cost.IdleCpuPerSecond * 100.0);
}

bool Tem(TVeltronaKV5Dock& dock)
{
    return dock.ExecuteCommand("TEM");
}

// How long the link takes to open: EnableDock(true) on a device already
// chosen (as kv5flash chooses it) until the dock is enabled, Rounds times,
// the link closed again after each. TUSBDevice opens its four pipes and then
// settles for TUSBDevice::ConnectSettleMs; the rest is the opens' cost.
struct ConnectTimes {
    std::vector<double> Millis;  // sorted, shortest first
    int Failed = 0;

    double Median() const { return Millis.empty() ? 0 : Millis[Millis.size() / 2]; }
};

ConnectTimes MeasureConnect(int rounds)
{
    ConnectTimes times;
    TUSBDevice device;
    device.SetUseWindowsMsgs(true);
    TVeltronaKV5Dock dock;
    dock.SetUSBDevice(&device);
    QStringList docks;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, docks);
    if (docks.isEmpty()) {
        times.Failed = rounds;
        return times;
    }
    device.SetDeviceName(docks.first().toLatin1());
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        dock.EnableDock(true);
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (dock.IsEnabled())
            times.Millis.push_back(ms);
        else
            ++times.Failed;
        dock.EnableDock(false);
        platform::Sleep(20);  // the device sees the pipes closed before the next opens
    }
    dock.SetUSBDevice(nullptr);
    std::sort(times.Millis.begin(), times.Millis.end());
    return times;
}

void PrintConnect(int rounds, const ConnectTimes& times)
{
    if (times.Millis.empty()) {
        std::printf("  connect: the link did not open\n");
        return;
    }
    std::printf("  connect (EnableDock, four pipes opened, %d ms settle), %d connects (%d failed): median %.1f ms, "
                "slowest %.1f ms (target <= %d ms)\n",
                TUSBDevice::ConnectSettleMs, rounds, times.Failed, times.Median(), times.Millis.back(),
                TUSBDevice::ConnectSettleMs + 10);
}

// Read-only: the firmware date ("GFD"); nothing is written to the dock.
bool Gfd(TVeltronaKV5Dock& dock)
{
    QByteArray date;
    return dock.GetFlashDateTime(date);
}

constexpr int ConnectRounds = 15;

// The backend for simulated docks of other processes, against a kv5-dock-sim
// --usb process publishing one dock in a root folder of its own: round trip,
// idle cost and the time a connect takes.
void SimulatedDockBackend(int rounds)
{
    const QString program = QStringLiteral(KV5_DOCK_SIM_PATH);
    if (!QFile::exists(program)) {
        std::printf("USB backend sim: %s not built, nothing measured\n", qPrintable(program));
        return;
    }
    QTemporaryDir root;
    const QByteArray previousRoot = qgetenv(kv5usb::simusb::RootVariable);
    qputenv(kv5usb::simusb::RootVariable, root.path().toLocal8Bit());
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    publisher.start(program, {QStringLiteral("--no-discovery"), QStringLiteral("--usb"), QStringLiteral("bench")});
    QByteArray said;
    while (!said.contains("ready") && publisher.waitForReadyRead(10000))
        said += publisher.readAllStandardOutput();
    if (!said.contains("ready")) {
        std::printf("USB backend sim: kv5-dock-sim --usb did not start, nothing measured\n");
    } else {
        const kv5usb::Choice choice = kv5usb::ChooseUsbBackend(QStringLiteral("sim"));
        if (!choice.Ok) {
            std::printf("USB backend sim: not available here (%s)\n", qPrintable(choice.Message));
        } else {
            std::printf("USB backend sim: dock \"bench\" of a kv5-dock-sim --usb process (pid %lld)\n",
                        static_cast<long long>(publisher.processId()));
            std::fflush(stdout);
            // The program's dock answers "TEM" with a later event as well, which
            // would run into the next commands: the read-only "GFD" instead.
            PrintLink("GetFlashDateTime", rounds, MeasureLink(rounds, Gfd));
            std::fflush(stdout);
            PrintConnect(ConnectRounds, MeasureConnect(ConnectRounds));
        }
        kv5usb::UseUsbDriver(nullptr);
    }
    publisher.terminate();
    if (!publisher.waitForFinished(10000))
        publisher.kill();
    if (previousRoot.isNull())
        qunsetenv(kv5usb::simusb::RootVariable);
    else
        qputenv(kv5usb::simusb::RootVariable, previousRoot);
}

// The real-dock backend: with a dock plugged in, the same figures for a
// read-only command ("GFD", the firmware date). Nothing is written to the
// dock's memory.
void RealDockBackend(int rounds)
{
    const kv5usb::Choice choice = kv5usb::ChooseUsbBackend(QStringLiteral("libusb"));
    if (!choice.Ok) {
        std::printf("USB backend libusb: not available here (%s)\n", qPrintable(choice.Message));
        kv5usb::UseUsbDriver(nullptr);
        return;
    }
    QStringList docks;
    GetUSBDeviceList(VeltronaKV5InterfaceGuid, docks);
    if (docks.isEmpty()) {
        std::printf("USB backend libusb: no real dock present, nothing measured\n");
        kv5usb::UseUsbDriver(nullptr);
        return;
    }
    std::printf("USB backend libusb: dock %s\n", qPrintable(docks.first()));
    std::fflush(stdout);
    const int realRounds = std::min(rounds, 200);
    PrintLink("GetFlashDateTime", realRounds, MeasureLink(realRounds, Gfd));
    kv5usb::UseUsbDriver(nullptr);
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
                    "  virtual USB bus; the same round trip and idle cost, and the median connect, over the\n"
                    "  sim backend against a kv5-dock-sim --usb process, and with a dock plugged in, the idle\n"
                    "  cost and a read-only round trip over the libusb backend. Exit code 0 when everything on\n"
                    "  the virtual bus succeeded, 1 otherwise.\n");
        return 0;
    }
    const int rounds = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;

    PacedBus bus;
    kv5usb::UseUsbDriver(&bus);

    QThread dockThread;
    dockThread.start();
    sim::UsbDockSimulator* simulated = nullptr;
    QObject anchor;
    anchor.moveToThread(&dockThread);
    OnSimThread(&anchor, [&] {
        simulated = new sim::VirtualBusDockSimulator(bus, DockPath);
        simulated->dock().setReply("TEM", sim::Reply::ack());
        simulated->plug();
    });

    std::printf("USB link to the simulated dock (backend: virtual bus, real pacing)\n");
    std::fflush(stdout);
    const LinkCost virtualBus = MeasureLink(rounds, Tem);
    OnSimThread(&anchor, [&] { delete simulated; });
    if (!virtualBus.Opened) {
        std::fprintf(stderr, "USB link to the simulated dock did not open\n");
        dockThread.quit();
        dockThread.wait();
        return 1;
    }
    PrintLink("ExecuteCommand", rounds, virtualBus);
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
    kv5usb::UseUsbDriver(nullptr);
    std::fflush(stdout);
    SimulatedDockBackend(rounds);
    std::fflush(stdout);
    RealDockBackend(rounds);
    const bool uploadsOk = memory.Programmed && memory.Identical && paced.Programmed && paced.Identical;
    return virtualBus.Trips.Failed == 0 && uploadsOk ? 0 : 1;
}
