/*
 * Plays the dock's side of UDP discovery on the Qt event loop. start() binds one or two hearing
 * sockets and a separate one for answers. A notifier on each hearing socket calls readDatagrams(),
 * which records every datagram, announces it, and has answer() reply to an exact "ENQ" from this
 * machine, at once or after a delay. Slots run in the middle of these loops and may stop the
 * responder, so its state is tested again after each signal. m_serial, raised by closeAll(), makes
 * delayed answers of an earlier run void.
 */
#include "sim/DiscoveryResponder.h"

#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// Larger than any datagram the enumerator takes, so that what it sends is
// recorded whole.
constexpr int kReceiveBufferSize = 65536;

// Takes address and port in host byte order and swaps both here, so callers must not apply htonl
// or htons themselves.
sockaddr_in makeAddress(quint32 address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

}  // namespace

DiscoveryTypeInfo discoveryTypeInfo(DiscoveryDockType type)
{
    switch (type) {
    case DiscoveryDockType::Ardentrix:
        return {"Ardentrix", 6458, 6457};
    case DiscoveryDockType::QZArdentrix:
        return {"QZ Ardentrix", 6460, 6459};
    case DiscoveryDockType::KV5:
        return {"KV5", 6462, 6461};
    case DiscoveryDockType::ZRT:
        return {"ZRT", 6464, 6463};
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer; it is
    // treated as KV5.
    return {"KV5", 6462, 6461};
}

QByteArray DiscoveryResponder::defaultAnswer(DiscoveryDockType type)
{
    QByteArray answer(discoveryTypeInfo(type).name);
    answer += " Dock";
    // The terminating zero is part of the datagram: for KV5 the answer is "KV5 Dock" plus one zero
    // byte, 9 bytes in all.
    answer += '\0';
    return answer;
}

// m_answer is computed from m_type, so the class must declare m_type before m_answer.
DiscoveryResponder::DiscoveryResponder(QObject* parent)
    : QObject(parent)
    , m_answer(defaultAnswer(m_type))
{ }

DiscoveryResponder::~DiscoveryResponder()
{
    closeAll();
}

// In a running responder the new answer text counts from the next send, but the ports stay those
// start() took from the old type until it is started again.
void DiscoveryResponder::setDockType(DiscoveryDockType type)
{
    m_type = type;
    m_answer = defaultAnswer(type);
}

// Returns a descriptor that the caller must close, or -1 with m_error set. Port 0 lets the system
// pick a free port.
int DiscoveryResponder::openSocket(quint32 address, quint16 port, bool hearing)
{
    // Non-blocking mode is required: readDatagrams() reads until recvmsg fails, and would
    // otherwise hang the thread once the queue is empty.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    const int on = 1;
    // IP_PKTINFO makes recvmsg deliver the address each datagram was sent to, which becomes the
    // record's "to" field.
    if (hearing) {
        // Several docks may hear the same broadcast port side by side.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    const sockaddr_in local = makeAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The message is built before the close, which could itself change errno.
        m_error = QStringLiteral("bind %1:%2: %3")
                      .arg(QHostAddress(address).toString())
                      .arg(port)
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

void DiscoveryResponder::addHearing(int fd)
{
    m_hearingFds.append(fd);
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] { readDatagrams(fd); });
    m_notifiers.append(notifier);
}

bool DiscoveryResponder::start(const QHostAddress& address, Hearing hearing)
{
    if (m_running) {
        m_error = QStringLiteral("already running");
        return false;
    }
    bool isIPv4 = false;
    const quint32 ip = address.toIPv4Address(&isIPv4);
    if (!isIPv4) {
        m_error = QStringLiteral("not an IPv4 address: %1").arg(address.toString());
        return false;
    }
    m_error.clear();
    const DiscoveryTypeInfo info = discoveryTypeInfo(m_type);
    const int own = openSocket(ip, info.enquiryPort, true);
    if (own < 0)
        return false;
    addHearing(own);
    if (hearing == WithBroadcasts && ip != INADDR_ANY) {
        const int broadcast = openSocket(INADDR_BROADCAST, info.enquiryPort, true);
        if (broadcast < 0) {
            closeAll();
            return false;
        }
        addHearing(broadcast);
    }
    // Answers leave from a port of their own, not from the enquiry port.
    m_answerFd = openSocket(ip, 0, false);
    if (m_answerFd < 0) {
        closeAll();
        return false;
    }
    m_address = address;
    m_answerPort = info.answerPort;
    m_running = true;
    return true;
}

// Also undoes a start() that failed half way, so it must cope with sockets that were never opened.
// Records and counters are kept; clearRecords() drops those.
void DiscoveryResponder::closeAll()
{
    // An answer queued under serial 4 finds 5 here and is dropped, even if start() has run again
    // before its timer fires.
    ++m_serial;
    for (QSocketNotifier* notifier : std::as_const(m_notifiers)) {
        // The notifier is switched off before its descriptor is closed, as the number may soon
        // belong to another file. It is deleted later because this can run inside its own
        // activated signal.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_notifiers.clear();
    for (int fd : std::as_const(m_hearingFds))
        ::close(fd);
    m_hearingFds.clear();
    if (m_answerFd >= 0) {
        ::close(m_answerFd);
        m_answerFd = -1;
    }
    m_running = false;
}

void DiscoveryResponder::stop()
{
    closeAll();
}

void DiscoveryResponder::clearRecords()
{
    m_enquiries.clear();
    m_answersSent = 0;
}

// Decides who gets an answer. The interfaces are listed anew on each call, so an address gained
// while running counts too.
bool DiscoveryResponder::isOwnAddress(const QHostAddress& address) const
{
    if (address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4))
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    for (const QHostAddress& candidate : own) {
        if (candidate.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

void DiscoveryResponder::readDatagrams(int fd)
{
    QPointer<DiscoveryResponder> alive(this);
    QByteArray buffer(kReceiveBufferSize, Qt::Uninitialized);
    // A slot may delete or stop the responder during a round, so alive is tested before any member
    // is touched, and the descriptor must still be one of ours.
    while (alive && m_running && m_hearingFds.contains(fd)) {
        // The message header is set up afresh each round because recvmsg overwrites its length
        // fields.
        sockaddr_in sender{};
        iovec part{buffer.data(), static_cast<size_t>(buffer.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(fd, &message, 0);
        // Normally this means the queue is empty. A length of 0 is a valid empty datagram and is
        // recorded like the others.
        if (length < 0)
            return;
        DiscoveryEnquiry enquiry;
        enquiry.from = QHostAddress(ntohl(sender.sin_addr.s_addr));
        enquiry.fromPort = ntohs(sender.sin_port);
        enquiry.datagram = buffer.left(static_cast<int>(length));
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(item), sizeof info);
                enquiry.to = QHostAddress(ntohl(info.ipi_addr.s_addr));
            }
        }
        // The match is exact: "enq" or "ENQ" with a trailing zero is recorded but gets no answer.
        const bool isEnquiry = enquiry.datagram == QByteArrayLiteral("ENQ");
        // Set when the answer is decided on, before any delay or send; m_answersSent counts the
        // sends that succeeded.
        enquiry.answered = isEnquiry && isOwnAddress(enquiry.from);
        m_enquiries.append(enquiry);
        const quint32 to = ntohl(sender.sin_addr.s_addr);
        emit enquiryReceived(enquiry.from, enquiry.datagram);
        if (!alive || !enquiry.answered)
            continue;
        const int serial = m_serial;
        // With this as context object, the timer call is dropped if the responder is destroyed
        // first.
        if (m_answerDelay > 0)
            QTimer::singleShot(m_answerDelay, this, [this, to, serial] { answer(to, serial); });
        else
            answer(to, serial);
    }
}

void DiscoveryResponder::answer(quint32 to, int serial)
{
    if (!m_running || serial != m_serial || m_answerFd < 0)
        return;
    const quint16 port = m_answerPort;
    // The answer goes to the sender's address but to the dock type's answer port, not to the port
    // the enquiry came from.
    const sockaddr_in dest = makeAddress(to, port);
    QPointer<DiscoveryResponder> alive(this);
    for (int i = 0; i < m_answerCount && alive && m_running && serial == m_serial; ++i) {
        const ssize_t sent = ::sendto(m_answerFd, m_answer.constData(), static_cast<size_t>(m_answer.size()),
                                      MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        // A failed send uses up its turn: with m_answerCount 3 and one failure, two answers are
        // counted and announced.
        if (sent < 0)
            continue;
        ++m_answersSent;
        emit answerSent(QHostAddress(to), port);
    }
}

}  // namespace sim
