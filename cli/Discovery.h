#pragma once

#include "cli/Output.h"

#include <QString>

namespace kv5cli {

// Broadcasts the enquiry for KV5 docks and reports every answer within
// windowMs as an info event (name and address). Exit code 0, also when no
// dock answered; 1 when the enquiry could not be sent.
// enquiryAddress and localAddress (empty: the broadcast address and any
// address) keep a test on loopback.
int DiscoverCommand(Output& output, int windowMs, const QString& enquiryAddress = {}, const QString& localAddress = {});

}  // namespace kv5cli
