// Several docks at once: kv5flash's upload to 1 and to 8 simulated docks, each
// on its own loopback address, with the dock's real pacing. Prints the wall
// time of each run, their ratio (8 docks / 1 dock; each dock runs in its own
// thread, so the ratio should stay close to 1) and the memory each extra dock
// costs (peak resident set of the run with 8 docks against the run with 1).
//
//   bench_parallel_upload            both runs, each in a process of its own
//   bench_parallel_upload --docks N  one run in this process

#include "cli/DockJob.h"
#include "cli/Output.h"
#include "sim/DockHost.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

class NullOutput final : public kv5cli::Output {
public:
    void Post(const kv5cli::Event&) override { }
    void Summary(const QList<kv5cli::JobResult>&, kv5cli::ExitCode) override { }
};

long PeakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// One run: n simulated docks on a thread of their own, n dock jobs.
int RunDocks(int n)
{
    QTemporaryDir dir;
    FirmwareImage image;
    image.Version = 261;
    image.DateText = "Dec 14 2026 04:25:10";
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image.Build()) != image.Size)
        return 1;
    file.close();

    QList<kv5cli::DockTarget> targets;
    std::vector<QHostAddress> addresses;
    for (int i = 0; i < n; ++i) {
        addresses.push_back(testing::LoopbackAddress(i + 1));
        targets << kv5cli::DockTarget{kv5cli::DockTarget::Kind::Tcp, addresses.back().toString()};
    }

    std::atomic<bool> ready{false};
    std::atomic<QEventLoop*> simLoop{nullptr};
    std::unique_ptr<QThread> sims(QThread::create([&] {
        std::vector<std::unique_ptr<sim::DockHost>> hosts;
        for (const QHostAddress& address : addresses) {
            hosts.push_back(std::make_unique<sim::DockHost>(address));
            if (!hosts.back()->start())
                testing::ListenFailed(address, hosts.back()->errorString());
        }
        QEventLoop loop;
        simLoop = &loop;
        ready = true;
        loop.exec();
    }));
    sims->start();
    while (!ready)
        QThread::msleep(5);

    kv5cli::JobOptions options;
    options.command = kv5cli::Command::Upload;
    options.firmware = FlashImage::Load(path);
    NullOutput output;
    QElapsedTimer clock;
    clock.start();
    const QList<kv5cli::JobResult> results = kv5cli::RunDockJobs(targets, options, output);
    const qint64 wallMs = clock.elapsed();

    QMetaObject::invokeMethod(simLoop.load(), &QEventLoop::quit, Qt::QueuedConnection);
    sims->wait();

    int done = 0;
    for (const kv5cli::JobResult& r : results)
        done += r.code == kv5cli::ExitCode::Done ? 1 : 0;
    std::printf("docks=%d done=%d wall_ms=%lld peak_rss_kb=%ld\n", n, done, static_cast<long long>(wallMs),
                PeakRssKb());
    return done == n ? 0 : 1;
}

struct Figures {
    qint64 wallMs = -1;
    long rssKb = -1;
};

Figures RunChild(int n)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--docks"), QString::number(n)});
    if (!child.waitForFinished(300000) || child.exitCode() != 0) {
        std::fprintf(stderr, "the run with %d docks failed: %s\n", n, child.readAllStandardOutput().constData());
        return {};
    }
    const QByteArray line = child.readAllStandardOutput().trimmed();
    std::printf("%s\n", line.constData());
    Figures f;
    for (const QByteArray& field : line.split(' ')) {
        if (field.startsWith("wall_ms="))
            f.wallMs = field.mid(8).toLongLong();
        else if (field.startsWith("peak_rss_kb="))
            f.rssKb = field.mid(12).toLong();
    }
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--docks"));
    if (at > 0 && at + 1 < args.size())
        return RunDocks(args.at(at + 1).toInt());

    std::printf("kv5flash upload with confirmation, real pacing, simulated docks on loopback\n");
    const Figures one = RunChild(1);
    const Figures eight = RunChild(8);
    if (one.wallMs <= 0 || eight.wallMs <= 0)
        return 1;
    std::printf("wall time ratio 8 docks / 1 dock: %.3f (target <= 1.15)\n", double(eight.wallMs) / double(one.wallMs));
    std::printf("memory per extra dock: %.0f KiB (peak resident set %ld KiB with 1 dock, %ld KiB with 8)\n",
                double(eight.rssKb - one.rssKb) / 7.0, one.rssKb, eight.rssKb);
    return 0;
}
