#pragma once

// The dock's control blocks, read without side effects: no events raised, no
// waits, the caller's bytes left as they are.

#include "dock/ParsedReply.h"

#include <QByteArray>

#include <cstdint>

// Reads one control block (what one receive delivered).
//
// The event markers ("EVT") are found in order, each search starting afresh
// from the front of the block, with the "E" of every marker acted on blanked,
// up to ParsedReply::MaxEvents of them; a gas reading ("9") is reversed in the
// block as it is read. Then the first "ACK" in the block so changed makes an
// acknowledgement, and otherwise a "NAK" anywhere a refusal.
//
// ExpectedAck is the reply kind the outstanding command expects. When it is
// ackConfiguration and the block ends with "ACK" and exactly the 504 bytes of a
// configuration payload, the scan for events stays in front of that "ACK" and
// the payload comes out exactly as the dock sent it, whatever bytes it holds.
ParsedReply ParseReply(const QByteArray& Block, std::uint8_t ExpectedAck);
