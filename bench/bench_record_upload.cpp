// The cost of a session recording: the same upload (boot kernel and image)
// against the simulated dock over loopback TCP, in turns without and with a
// recorder attached to the dock component; the median wall time of each.
//
//     bench_record_upload [RUNS] [PACING]     (defaults: 5 runs each, pacing 0.1 of the real waits)

#include "dock/TVeltronaKV5Dock.h"
#include "ops/SessionRecorder.h"
#include "platform/Pacing.h"
#include "sim/DockSimulator.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. An empty list gives 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0, which the lower bound raises to one run.
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    const double pacing = argc > 2 ? QByteArray(argv[2]).toDouble() : 0.1;
    if (pacing > 0 && pacing <= 1)
        platform::SetPacingScale(pacing);
    const QHostAddress address = testing::NextLoopbackAddress();

    QThread dockThread;
    dockThread.start();
    auto* simulated = new sim::DockSimulator;
    // Moved before start() is invoked, so that call runs in the dock thread and the uploads
    // blocking this thread do not stall the simulator.
    simulated->moveToThread(&dockThread);
    bool started = false;
    // The blocking call returns only after the lambda has run, so started is settled before it is
    // tested.
    QMetaObject::invokeMethod(
        simulated, [&] { started = simulated->start(address); }, Qt::BlockingQueuedConnection);
    if (!started) {
        std::fprintf(stderr, "simulated dock did not start on %s\n", qPrintable(address.toString()));
        return 1;
    }

    QTemporaryDir dir;
    FirmwareImage firmware;
    firmware.Seed = 99;
    const QByteArray image = firmware.Build();
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    {
        // The inner scope closes the file, flushing it to disk before an upload reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            return 1;
    }

    TVeltronaKV5Dock dock;
    dock.EthernetAddress = address.toString();
    dock.FlashFileName = path;

    // Gives the milliseconds of one upload, or -1 on failure. Each call reopens the link first,
    // outside the timed part; a failed kernel load skips the flash programming.
    auto upload = [&dock]() -> double {
        dock.EnableDock(false);
        dock.EnableDock(true);
        if (!dock.IsEnabled())
            return -1;
        QElapsedTimer clock;
        clock.start();
        const bool ok = dock.LoadKernel() && dock.ProgramFlash();
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        return ok ? ms : -1;
    };

    std::vector<double> plain;
    std::vector<double> recorded;
    qint64 recordingBytes = 0;
    // Alternating the two kinds of upload spreads any drift in machine load over both medians.
    for (int i = 0; i < runs; ++i) {
        const double without = upload();
        ops::SessionRecorder::Options options;
        options.Path = dir.filePath(QStringLiteral("session-%1.jsonl").arg(i));
        options.Program = QStringLiteral("bench_record_upload");
        auto recorder = std::make_unique<ops::SessionRecorder>(options);
        dock.SetLinkRecorder(recorder->ForDock(QStringLiteral("tcp:") + address.toString()));
        const double with = upload();
        // The link is closed and the recorder detached before the recorder is destroyed; the file
        // size is read after that. Each pass overwrites the size, so the last run's is printed.
        dock.EnableDock(false);
        dock.SetLinkRecorder(nullptr);
        recorder.reset();
        recordingBytes = QFileInfo(options.Path).size();
        // Stopping here keeps the -1 of a failed upload out of the medians.
        if (without < 0 || with < 0) {
            std::fprintf(stderr, "an upload failed (run %d)\n", i + 1);
            return 1;
        }
        plain.push_back(without);
        recorded.push_back(with);
    }

    const double a = Median(plain);
    const double b = Median(recorded);
    std::printf("Upload over loopback TCP (131,072-byte image, pacing %.2f of the real waits), %d runs each\n", pacing,
                runs);
    // Medians of 200.0 and 201.0 ms print as +0.50 %.
    std::printf("  median without recording %.1f ms, with recording %.1f ms: %+.2f %% (target within 1 %%)\n", a, b,
                (b - a) / a * 100.0);
    std::printf("  recording of one upload: %lld bytes\n", static_cast<long long>(recordingBytes));

    // The simulator is deleted in the thread it lives in, while that thread's event loop still
    // runs; only then may the loop quit.
    QMetaObject::invokeMethod(
        simulated, [&] { delete simulated; }, Qt::BlockingQueuedConnection);
    dockThread.quit();
    dockThread.wait();
    return 0;
}
