#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace sim {

// The kinds of dock that answer the discovery enquiry.
enum class DiscoveryDockType { Ardentrix, QZArdentrix, KV5, ZRT };

// What a dock type listens on and answers to, and the name its answer carries.
struct DiscoveryTypeInfo {
    const char* name;     // "KV5", ...
    quint16 enquiryPort;  // where the dock hears "ENQ" (6462 for a KV5)
    quint16 answerPort;   // where it sends its answer (6461 for a KV5)
};
DiscoveryTypeInfo discoveryTypeInfo(DiscoveryDockType type);

// One datagram the responder heard on its enquiry port.
struct DiscoveryEnquiry {
    QHostAddress from;
    quint16 fromPort = 0;
    QHostAddress to;  // the datagram's destination: the dock's address or 255.255.255.255
    QByteArray datagram;
    bool answered = false;
};

// The discovery side of a simulated dock: hears the "ENQ" enquiry on its type's
// enquiry port and answers it as a dock of that type does, with one datagram
// from the dock's address to the enquirer's address on the type's answer port.
// Only the exact three bytes "ENQ" are answered; anything else is recorded and
// ignored.
//
// Where it hears:
//   start(address)                 datagrams sent to address (a unicast address
//                                  of this machine), e.g. a test that sends the
//                                  enquiry to 127.0.0.x instead of broadcasting;
//   start(address, WithBroadcasts) also those sent to 255.255.255.255, as a dock
//                                  on the network does (several responders can
//                                  do this side by side);
//   start(QHostAddress::AnyIPv4)   everything that reaches the port.
// Its answers go out from address (from an address the system picks when it
// is AnyIPv4). To keep every datagram on this machine, an enquiry from an
// address that is not one of this machine's own is recorded but never answered.
//
// Everything runs on the thread that owns the object, driven by its event loop.
// Linux only (native socket options).
class DiscoveryResponder : public QObject {
    Q_OBJECT

public:
    enum Hearing { AddressOnly, WithBroadcasts };

    explicit DiscoveryResponder(QObject* parent = nullptr);
    ~DiscoveryResponder() override;

    // The dock type (default KV5); takes effect on the next start(). Setting it
    // also sets the answer to the type's default answer.
    void setDockType(DiscoveryDockType type);
    DiscoveryDockType dockType() const { return m_type; }

    // The answer's bytes, sent as they are. Default: defaultAnswer(type).
    void setAnswer(const QByteArray& answer) { m_answer = answer; }
    QByteArray answer() const { return m_answer; }
    // The type's name followed by " Dock" and a terminating NUL byte, e.g.
    // "KV5 Dock\0".
    static QByteArray defaultAnswer(DiscoveryDockType type);

    // Answers sent for each enquiry (default 1; 0 keeps the dock silent).
    void setAnswerCount(int count) { m_answerCount = count; }
    // Pause between hearing an enquiry and answering it (default 0 ms).
    void setAnswerDelay(int ms) { m_answerDelay = ms; }

    // Starts hearing and answering as the dock at address. Returns false and
    // sets errorString() when a socket can't be opened, or if already running.
    bool start(const QHostAddress& address, Hearing hearing = AddressOnly);
    // Stops hearing; answers still waiting out their delay are not sent.
    void stop();
    bool isRunning() const { return m_running; }
    QHostAddress address() const { return m_address; }
    QString errorString() const { return m_error; }

    // What was heard, in order of arrival, and how many answers went out.
    QList<DiscoveryEnquiry> enquiries() const { return m_enquiries; }
    int answersSent() const { return m_answersSent; }
    void clearRecords();

signals:
    void enquiryReceived(const QHostAddress& from, const QByteArray& datagram);
    void answerSent(const QHostAddress& to, quint16 port);

private:
    int openSocket(quint32 address, quint16 port, bool hearing);
    void addHearing(int fd);
    void readDatagrams(int fd);
    void answer(quint32 to, int serial);
    bool isOwnAddress(const QHostAddress& address) const;
    void closeAll();

    DiscoveryDockType m_type = DiscoveryDockType::KV5;
    QByteArray m_answer;
    int m_answerCount = 1;
    int m_answerDelay = 0;
    bool m_running = false;
    int m_serial = 0;
    QHostAddress m_address;
    QString m_error;
    QList<int> m_hearingFds;
    QList<QSocketNotifier*> m_notifiers;
    int m_answerFd = -1;
    quint16 m_answerPort = 0;
    QList<DiscoveryEnquiry> m_enquiries;
    int m_answersSent = 0;
};

}  // namespace sim
