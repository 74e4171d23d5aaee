/*
 * Runs one dock enquiry to its end and turns the answers into dock targets and output events.
 * FindDocks() drives the enumerator, waits until it stops listening or the run is interrupted, and
 * returns what it gathered without printing. DiscoverCommand() posts that in a fixed order: the
 * collected messages, an info event per dock, then one result event whose code is also the exit
 * code.
 */
#include "cli/Discovery.h"

#include "cli/DockJob.h"
#include "discovery/TDockEnumerator.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Wait.h"

#include <QSet>

namespace kv5cli {

namespace {

class DiscoverySink final : public platform::MessageSink {
public:
    explicit DiscoverySink(QStringList& messages)
        : FMessages(messages)
    { }
    void Show(const QString&, const QString& text) override { FMessages << text; }

private:
    // Refers to the caller's list, which must outlive the sink; FindDocks() declares its result
    // first for that reason.
    QStringList& FMessages;
};

const char* const StartFailed = "Could not start dock auto detection, check your network!";

}  // namespace

FoundDocks FindDocks(int windowMs, const DiscoveryAddresses& addresses)
{
    FoundDocks found;
    DiscoverySink sink(found.messages);
    const platform::ScopedThreadMessageSink scope(&sink);
    TDockEnumerator enumerator;
    enumerator.SetDockType(tpKV5);
    enumerator.SetAnswerWindow(windowMs);
    if (!addresses.enquiry.isEmpty())
        enumerator.SetEnquiryAddress(addresses.enquiry);
    if (!addresses.local.isEmpty())
        enumerator.SetLocalAddress(addresses.local);
    bool failed = false;
    // A start can fail in two ways: through this handler, which leaves failure empty, or by an
    // exception, whose text goes into failure. Both return with started still false.
    platform::AssignHandler(&enumerator, &TDockEnumerator::OnEnumerationStartFailed, &enumerator,
                            [&failed](QObject*) { failed = true; });
    try {
        enumerator.StartEnumeration();
    } catch (const std::exception& error) {
        found.failure = QString::fromLocal8Bit(error.what());
        return found;
    }
    if (failed) {
        enumerator.disconnect();
        return found;
    }
    found.started = true;
    // The answer window ends this wait only through Listening(). After an interruption the answers
    // gathered so far are still returned.
    platform::WaitUntil(-1, 100, [&] { return !enumerator.Listening() || InterruptRequested(); });
    const QStringList names = enumerator.DockList();
    const QStringList answered = enumerator.AddressList();
    // A dock that answered twice (two interfaces, a repeated enquiry) is one dock.
    QSet<QString> seen;
    // Names and addresses are paired by index, and the double bound keeps the index valid in both
    // lists. Answers from A, B and A again give two docks, A with the name from its first answer.
    for (qsizetype i = 0; i < names.size() && i < answered.size(); ++i) {
        if (seen.contains(answered.at(i)))
            continue;
        seen.insert(answered.at(i));
        DockTarget target;
        target.kind = DockTarget::Kind::Tcp;
        target.address = answered.at(i);
        target.name = names.at(i);
        // Removes NUL characters anywhere in the name, so none reaches the text or JSON output.
        target.name.remove(QChar(0));
        found.docks << target;
    }
    return found;
}

int DiscoverCommand(Output& output, int windowMs, const DiscoveryAddresses& addresses)
{
    const FoundDocks found = FindDocks(windowMs, addresses);
    for (const QString& text : found.messages) {
        Event e;
        e.kind = Event::Kind::Message;
        e.text = text;
        output.Post(e);
    }
    Event result;
    result.kind = Event::Kind::Result;
    if (!found.started) {
        result.code = ExitCode::DockFailed;
        result.text = QString::fromLatin1(StartFailed);
        result.detail = found.failure;
        output.Post(result);
        return static_cast<int>(result.code);
    }
    for (const DockTarget& dock : found.docks) {
        Event e;
        e.kind = Event::Kind::Info;
        e.text = QStringLiteral("%1  %2  (--dock tcp:%1)").arg(dock.address, dock.name);
        e.data = QJsonObject{{QStringLiteral("address"), dock.address},
                             {QStringLiteral("name"), dock.name},
                             {QStringLiteral("dock"), dock.Text()}};
        output.Post(e);
    }
    // An interrupted run still reports the docks found and their count; only the code differs.
    result.code = InterruptRequested() ? ExitCode::Interrupted : ExitCode::Done;
    // Dividing by 1000.0 keeps the fraction: 2500 ms reads as 2.5 s.
    result.text = found.docks.isEmpty() ? QStringLiteral("No dock answered within %1 s").arg(windowMs / 1000.0)
                                        : QStringLiteral("%1 dock(s) answered").arg(found.docks.size());
    result.data = QJsonObject{{QStringLiteral("count"), int(found.docks.size())}};
    output.Post(result);
    return static_cast<int>(result.code);
}

}  // namespace kv5cli
