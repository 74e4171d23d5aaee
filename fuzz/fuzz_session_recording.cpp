// Session recording reader: any bytes are either refused with the line and the
// reason, or read into events that write back to lines the reader takes again,
// event for event.

#include "dock/SessionRecording.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const char* What, long long Value)
{
    std::fprintf(stderr, "session recording: %s (%lld)\n", What, Value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QByteArray Input(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    QString Error;
    const std::optional<session::Recording> R = session::Parse(Input, &Error);
    if (!R) {
        if (!Error.startsWith(QStringLiteral("line ")))
            Fail("refused without naming the line", 0);
        return 0;
    }
    // What was read writes back to a recording that reads the same.
    QByteArray Text = session::HeaderLine(R->header);
    for (const session::Event& E : R->events)
        Text += session::EventLine(E);
    const std::optional<session::Recording> Again = session::Parse(Text, &Error);
    if (!Again)
        Fail("its own lines refused", 0);
    if (Again->events.size() != R->events.size())
        Fail("events lost in writing back", static_cast<long long>(R->events.size()));
    for (qsizetype I = 0; I < R->events.size(); ++I) {
        const session::Event& A = R->events.at(I);
        const session::Event& B = Again->events.at(I);
        if (A.kind != B.kind || A.dock != B.dock || A.out != B.out || A.data != B.data || A.bytes != B.bytes
            || A.size != B.size || A.summarised != B.summarised || A.redacted != B.redacted)
            Fail("an event changed in writing back", static_cast<long long>(I));
        (void)A.Describe();
        (void)A.Where(static_cast<int>(I));
    }
    (void)R->Docks();
    return 0;
}
