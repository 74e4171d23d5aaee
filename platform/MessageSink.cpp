/*
 * Sends each message to the calling thread's sink if one is set, else to the process-wide sink.
 * That pointer is never null, since installing null or uninstalling the current sink puts the
 * standard error sink back. Title and standard error output have separate locks.
 */
#include "platform/MessageSink.h"

#include "platform/StderrMessageSink.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

StderrMessageSink gStderrSink;
std::atomic<MessageSink*> gSink{&gStderrSink};
thread_local MessageSink* tSink = nullptr;
std::mutex gTitleLock;
QString gTitle = QStringLiteral("KV5 Flash Upload Utility");
// One message line at a time on standard error, whichever thread shows it.
std::mutex gStderrLock;

}  // namespace

void InstallMessageSink(MessageSink* sink)
{
    gSink.store(sink != nullptr ? sink : &gStderrSink);
}

void UninstallMessageSink(MessageSink* sink)
{
    // A failed exchange overwrites its first argument, hence the copy; the single atomic step
    // cannot displace a sink installed meanwhile.
    MessageSink* installed = sink;
    gSink.compare_exchange_strong(installed, &gStderrSink);
}

void InstallThreadMessageSink(MessageSink* sink)
{
    tSink = sink;
}

QString ApplicationTitle()
{
    const std::lock_guard<std::mutex> lock(gTitleLock);
    return gTitle;
}

void SetApplicationTitle(const QString& title)
{
    const std::lock_guard<std::mutex> lock(gTitleLock);
    gTitle = title;
}

void ShowMessage(const QString& text)
{
    MessageSink* sink = tSink != nullptr ? tSink : gSink.load();
    // The title is copied and its lock released before Show(), which may block for long.
    sink->Show(ApplicationTitle(), text);
}

void StderrMessageSink::Show(const QString& caption, const QString& text)
{
    const std::lock_guard<std::mutex> lock(gStderrLock);
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace platform
