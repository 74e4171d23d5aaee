#include "cli/Discovery.h"

#include "cli/CliTypes.h"
#include "cli/DockJob.h"
#include "discovery/TDockEnumerator.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/UdpSocket.h"
#include "platform/Wait.h"

namespace kv5cli {

namespace {

class DiscoverySink final : public platform::MessageSink {
public:
    explicit DiscoverySink(Output& output)
        : FOutput(output)
    { }
    void Show(const QString&, const QString& text) override
    {
        Event e;
        e.kind = Event::Kind::Message;
        e.text = text;
        FOutput.Post(e);
    }

private:
    Output& FOutput;
};

}  // namespace

int DiscoverCommand(Output& output, int windowMs, const QString& enquiryAddress, const QString& localAddress)
{
    DiscoverySink sink(output);
    const platform::ScopedThreadMessageSink scope(&sink);
    TDockEnumerator enumerator;
    enumerator.SetDockType(tpKV5);
    enumerator.SetAnswerWindow(windowMs);
    if (!enquiryAddress.isEmpty())
        enumerator.SetEnquiryAddress(enquiryAddress);
    if (!localAddress.isEmpty())
        enumerator.SetLocalAddress(localAddress);
    bool failed = false;
    platform::AssignHandler(&enumerator, &TDockEnumerator::OnEnumerationStartFailed, &enumerator,
                            [&failed](QObject*) { failed = true; });
    Event result;
    result.kind = Event::Kind::Result;
    try {
        enumerator.StartEnumeration();
    } catch (const std::exception& error) {
        result.code = ExitCode::DockFailed;
        result.text = QStringLiteral("Could not start dock auto detection, check your network!");
        result.detail = QString::fromLocal8Bit(error.what());
        output.Post(result);
        return static_cast<int>(result.code);
    }
    if (failed) {
        enumerator.disconnect();
        result.code = ExitCode::DockFailed;
        result.text = QStringLiteral("Could not start dock auto detection, check your network!");
        output.Post(result);
        return static_cast<int>(result.code);
    }
    platform::WaitUntil(-1, 100, [&] { return !enumerator.Listening() || InterruptRequested().load(); });
    const QStringList names = enumerator.DockList();
    const QStringList addresses = enumerator.AddressList();
    for (qsizetype i = 0; i < names.size() && i < addresses.size(); ++i) {
        Event e;
        e.kind = Event::Kind::Info;
        QString name = names.at(i);
        name.remove(QChar(0));
        e.text = QStringLiteral("%1  %2  (--dock tcp:%1)").arg(addresses.at(i), name);
        e.data = QJsonObject{{QStringLiteral("address"), addresses.at(i)},
                             {QStringLiteral("name"), name},
                             {QStringLiteral("dock"), QStringLiteral("tcp:") + addresses.at(i)}};
        output.Post(e);
    }
    result.code = InterruptRequested().load() ? ExitCode::Interrupted : ExitCode::Done;
    result.text = names.isEmpty() ? QStringLiteral("No dock answered within %1 s").arg(windowMs / 1000.0)
                                  : QStringLiteral("%1 dock(s) answered").arg(names.size());
    result.data = QJsonObject{{QStringLiteral("count"), int(names.size())}};
    output.Post(result);
    return static_cast<int>(result.code);
}

}  // namespace kv5cli
