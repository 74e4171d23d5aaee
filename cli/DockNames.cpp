/*
 * Decides when two spellings mean one dock. Both public checks reduce a TCP dock to the address
 * its host resolves to and a USB dock to its path: one reports the first clash among the docks
 * given by hand, the other adds discovered docks to the named ones. Lookups go through the
 * resolver passed in, by default a QHostInfo lookup that blocks the calling thread.
 */
#include "cli/DockNames.h"

#include <QHostInfo>

namespace kv5cli {

std::optional<QHostAddress> DockHostAddress(const QString& host)
{
    const QString name = host.trimmed();
    QHostAddress address;
    // A literal address is done here, without a name lookup.
    if (address.setAddress(name))
        return address;
    // As platform::TcpClientSocket connects: the dock speaks IPv4, so an IPv6
    // address only when the name has no other.
    const QHostInfo info = QHostInfo::fromName(name);
    const QList<QHostAddress> found = info.addresses();
    // An empty list has to leave here, because the fallback at the end takes first().
    if (info.error() != QHostInfo::NoError || found.isEmpty())
        return std::nullopt;
    for (const QHostAddress& candidate : found)
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    return found.first();
}

namespace {

// "127.0.2.80" also for "::ffff:127.0.2.80".
QString AddressText(const QHostAddress& address)
{
    // The flag decides, not the number: 0 is also the value of the valid address 0.0.0.0.
    bool ipv4 = false;
    const quint32 value = address.toIPv4Address(&ipv4);
    return ipv4 ? QHostAddress(value).toString() : address.toString();
}

}  // namespace

QString SameDockNamedTwice(const QList<NamedDock>& docks, const HostResolver& resolve)
{
    // Each TCP name is resolved once, and only when it is compared.
    QList<std::optional<std::optional<QHostAddress>>> resolved(docks.size());
    // The outer optional is empty until the name has been looked up, the inner one when the lookup
    // found nothing. A failed lookup is therefore remembered too and not repeated. The list has
    // its full size from the start, so the references returned stay valid while two of them are
    // compared.
    auto addressOf = [&](qsizetype i) -> const std::optional<QHostAddress>& {
        if (!resolved[i])
            resolved[i] = resolve(docks[i].target.address);
        return *resolved[i];
    };

    for (qsizetype i = 0; i < docks.size(); ++i) {
        // Each dock is compared with those before it, so the message names the earlier spelling
        // first.
        for (qsizetype j = 0; j < i; ++j) {
            const NamedDock& first = docks[j];
            const NamedDock& second = docks[i];
            if (first.target.kind != second.target.kind)
                continue;
            // Equal text is settled before any lookup, so it is caught even for a name that does
            // not resolve.
            if (first.target.Text() == second.target.Text()) {
                if (first.spelling == second.spelling)
                    return QStringLiteral("--dock %1 is named twice").arg(first.spelling);
                return QStringLiteral("--dock %1 and --dock %2 name the same dock")
                    .arg(first.spelling, second.spelling);
            }
            if (first.target.kind != DockTarget::Kind::Tcp)
                continue;
            // Only a mapped address is the IPv4 one: "::1" reaches this
            // machine's IPv6 loopback, not a dock on 127.0.0.1.
            const std::optional<QHostAddress>& a = addressOf(j);
            const std::optional<QHostAddress>& b = addressOf(i);
            // Two names that both fail to resolve do not count as equal.
            if (a && b && a->isEqual(*b, QHostAddress::ConvertV4MappedToIPv4))
                return QStringLiteral("--dock %1 and --dock %2 name the same dock (%3)")
                    .arg(first.spelling, second.spelling, AddressText(*a));
        }
    }
    return {};
}

QList<DockTarget> WithFoundDocks(QList<DockTarget> named, const QList<DockTarget>& found, const HostResolver& resolve)
{
    // The prefix keeps the two kinds apart. A host that does not resolve falls back to its
    // lower-case text, so Dock-A and dock-a still match, while USB paths keep their case.
    auto key = [&resolve](const DockTarget& target) {
        if (target.kind == DockTarget::Kind::Usb)
            return QStringLiteral("usb:") + target.address;
        const std::optional<QHostAddress> address = resolve(target.address);
        return QStringLiteral("tcp:") + (address ? AddressText(*address) : target.address.toLower());
    };
    QHash<QString, qsizetype> seen;
    for (qsizetype i = 0; i < named.size(); ++i)
        seen.insert(key(named[i]), i);
    for (const DockTarget& target : found) {
        const QString k = key(target);
        const auto at = seen.constFind(k);
        if (at != seen.constEnd()) {
            // A name the dock already has is kept; discovery only fills an empty one.
            if (named[*at].name.isEmpty())
                named[*at].name = target.name;
            continue;
        }
        // The index is the size before the append, so this must come first. A second find of the
        // same dock then lands on this entry.
        seen.insert(k, named.size());
        named << target;
    }
    return named;
}

}  // namespace kv5cli
