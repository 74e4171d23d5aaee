#pragma once

#include "cli/CliTypes.h"
#include "cli/Output.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv5cli {

// Where the discovery enquiry goes. Empty addresses: the broadcast address
// and any local address; a test keeps it on loopback with its own.
struct DiscoveryAddresses {
    QString enquiry;
    QString local;
};

// What a discovery found: each dock that answered within the window, once,
// as tcp:ADDRESS with the name it answered with, in the order of the answers.
struct FoundDocks {
    bool started = false;  // false: the enquiry could not be sent
    QString failure;       // why not
    QList<DockTarget> docks;
    QStringList messages;  // what the discovery component said meanwhile
};

// Broadcasts the enquiry for KV5 docks and gathers the answers for windowMs
// (an interruption ends the wait).
FoundDocks FindDocks(int windowMs, const DiscoveryAddresses& addresses = {});

// kv5flash discover: every answer within windowMs as an info event (name and
// address). Exit code 0, also when no dock answered; 1 when the enquiry could
// not be sent.
int DiscoverCommand(Output& output, int windowMs, const DiscoveryAddresses& addresses = {});

}  // namespace kv5cli
