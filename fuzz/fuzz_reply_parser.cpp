// Reply parser: any control block is read without touching a byte outside it
// or the caller's copy, and what it makes of the block holds together. The
// first input byte picks the reply kind the outstanding command expects; the
// rest is the block.

#include "dock/ReplyParser.h"
#include "dock/TDockConfiguration.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The reply kinds a command can expect, and one no command uses.
constexpr std::uint8_t Kinds[] = {ackNone, ackAdcCounts, ackConfiguration, ackFlashDateTime, ackLCDData, 2};

[[noreturn]] void Fail(const char* What, long long Value)
{
    std::fprintf(stderr, "reply parser: %s (%lld)\n", What, Value);
    std::abort();
}

void CheckEvents(const ParsedReply& R, const QByteArray& Block)
{
    if (R.Events.size() > ParsedReply::MaxEvents)
        Fail("more events than a block may carry", R.Events.size());
    for (const ParsedReply::Event& E : R.Events) {
        if (E.Kind != ParsedReply::EventKind::DebugMessage && !E.Text.isEmpty())
            Fail("text on an event that carries none", static_cast<int>(E.Kind));
        if (E.Text.size() > 255 || E.Text.size() > Block.size())
            Fail("debug message longer than its length byte or the block", E.Text.size());
    }
}

// "ACK" and exactly a configuration payload's worth of bytes end the block.
bool EndsWithConfiguration(const QByteArray& Block)
{
    const qsizetype K = Block.size() - TDockConfiguration::PayloadSize - 3;
    return K >= 0 && Block.mid(K, 3) == "ACK";
}

// A block without any event marker is read as it stands: the first "ACK"
// acknowledges with everything after it, otherwise a "NAK" refuses. (A
// configuration reply is checked on its own below.)
void CheckPlainBlock(const ParsedReply& R, const QByteArray& Block, std::uint8_t Expected)
{
    if (Block.contains("EVT") || (Expected == ackConfiguration && EndsWithConfiguration(Block)))
        return;
    if (!R.Events.isEmpty())
        Fail("events from a block without a marker", R.Events.size());
    const qsizetype K = Block.indexOf("ACK");
    const ParsedReply::Outcome Want = K >= 0
        ? ParsedReply::Outcome::Ack
        : (Block.contains("NAK") ? ParsedReply::Outcome::Nak : ParsedReply::Outcome::None);
    if (R.Reply != Want)
        Fail("outcome of a block without events", static_cast<int>(R.Reply));
    if (K >= 0 && R.AckPayload != Block.mid(K + 3))
        Fail("acknowledgement payload differs from the bytes after the first ACK", K);
}

// "ACK" and a whole configuration payload at the end of the block: the
// payload comes out exactly as sent, whatever markers it holds.
void CheckConfiguration(const ParsedReply& R, const QByteArray& Block)
{
    if (!EndsWithConfiguration(Block))
        return;
    if (R.Reply != ParsedReply::Outcome::Ack)
        Fail("configuration reply not taken as an acknowledgement", static_cast<int>(R.Reply));
    if (R.AckPayload != Block.right(TDockConfiguration::PayloadSize))
        Fail("configuration payload changed by the scan", R.AckPayload.size());
    // The component decodes it; a decoded payload encodes to 504 bytes again.
    if (TDockConfiguration::Decode(R.AckPayload).Encode().size() != TDockConfiguration::PayloadSize)
        Fail("configuration encode size", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Size == 0)
        return 0;
    const std::uint8_t Expected = Kinds[Data[0] % (sizeof Kinds)];
    const QByteArray Block(reinterpret_cast<const char*>(Data + 1), static_cast<qsizetype>(Size - 1));
    const QByteArray Before = Block;

    const ParsedReply R = ParseReply(Block, Expected);

    if (Block != Before)
        Fail("the caller's block was changed", 0);
    if (R.Reply != ParsedReply::Outcome::Ack && !R.AckPayload.isEmpty())
        Fail("a payload without an acknowledgement", R.AckPayload.size());
    if (R.AckPayload.size() > Block.size() - 3 && R.Reply == ParsedReply::Outcome::Ack)
        Fail("acknowledgement payload longer than the block allows", R.AckPayload.size());
    CheckEvents(R, Block);
    CheckPlainBlock(R, Block, Expected);
    if (Expected == ackConfiguration)
        CheckConfiguration(R, Block);

    // The same block read twice reads the same.
    const ParsedReply Again = ParseReply(Block, Expected);
    if (Again.Events != R.Events || Again.Reply != R.Reply || Again.AckPayload != R.AckPayload)
        Fail("two reads of one block differ", 0);
    return 0;
}
