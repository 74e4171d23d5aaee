#pragma once

// Docks named more than once on the command line, in whatever spelling.

#include "cli/CliTypes.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace kv5cli {

// The address a connect to the dock at `host` reaches, found as the TCP link
// finds it: an IP address in any spelling QHostAddress takes, else the host
// name's first IPv4 address, else its first address. Nothing when the name
// cannot be resolved.
std::optional<QHostAddress> DockHostAddress(const QString& host);

using HostResolver = std::function<std::optional<QHostAddress>(const QString& host)>;

// A --dock value as given and what it names.
struct NamedDock {
    QString spelling;
    DockTarget target;
};

// The first two docks that are one dock: the same dock text, the same USB
// path (compared exactly), or TCP addresses that resolve to one address (an
// IPv4-mapped IPv6 address is its IPv4 address). A name that cannot be
// resolved is left to the connect. Returns the usage error naming both
// spellings, or an empty text. Host names are resolved only when there are
// at least two TCP docks to compare.
QString SameDockNamedTwice(const QList<NamedDock>& docks, const HostResolver& resolve = DockHostAddress);

// The named docks followed by the found ones (--all) that are not already
// among them, each dock once: a TCP dock by the address it resolves to, a
// USB dock by its path. A named dock that was also found takes the name it
// answered discovery with.
QList<DockTarget> WithFoundDocks(QList<DockTarget> named, const QList<DockTarget>& found,
                                 const HostResolver& resolve = DockHostAddress);

}  // namespace kv5cli
