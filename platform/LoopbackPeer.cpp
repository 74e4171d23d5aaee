#include "platform/LoopbackPeer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// An address as /proc/net/tcp and tcp6 write it: the address's bytes as the
// kernel holds them, four at a time in host order, then ":" and the port.
QString ProcEndpoint(const sockaddr_storage& Address)
{
    auto Hex32 = [](const unsigned char* Bytes) {
        quint32 Word = 0;
        std::memcpy(&Word, Bytes, 4);
        return QStringLiteral("%1").arg(Word, 8, 16, QLatin1Char('0')).toUpper();
    };
    if (Address.ss_family == AF_INET) {
        const auto* A = reinterpret_cast<const sockaddr_in*>(&Address);
        return Hex32(reinterpret_cast<const unsigned char*>(&A->sin_addr)) + QLatin1Char(':')
            + QStringLiteral("%1").arg(ntohs(A->sin_port), 4, 16, QLatin1Char('0')).toUpper();
    }
    if (Address.ss_family == AF_INET6) {
        const auto* A = reinterpret_cast<const sockaddr_in6*>(&Address);
        const auto* Bytes = reinterpret_cast<const unsigned char*>(&A->sin6_addr);
        QString Text;
        for (int i = 0; i < 16; i += 4)
            Text += Hex32(Bytes + i);
        return Text + QLatin1Char(':')
            + QStringLiteral("%1").arg(ntohs(A->sin6_port), 4, 16, QLatin1Char('0')).toUpper();
    }
    return {};
}

bool IsLoopback(const sockaddr_storage& Address)
{
    if (Address.ss_family != AF_INET && Address.ss_family != AF_INET6)
        return false;
    QHostAddress Host;
    Host.setAddress(reinterpret_cast<const sockaddr*>(&Address));
    return Host.isLoopback();
}

// The inode of the socket whose local end is Local and remote end is Remote.
QByteArray SocketInode(const QString& Local, const QString& Remote)
{
    for (const char* Table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile File(QString::fromLatin1(Table));
        if (!File.open(QIODevice::ReadOnly))
            continue;
        File.readLine();  // the heading
        while (!File.atEnd()) {
            const QList<QByteArray> Fields = File.readLine().simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            if (Fields.size() < 10)
                continue;
            if (QString::fromLatin1(Fields.at(1)) == Local && QString::fromLatin1(Fields.at(2)) == Remote)
                return Fields.at(9);
        }
    }
    return {};
}

bool ProcessHoldsSocket(const QString& Pid, const QByteArray& Inode)
{
    const QByteArray Wanted = "socket:[" + Inode + ']';
    const QDir Fds(QStringLiteral("/proc/") + Pid + QStringLiteral("/fd"));
    const QStringList Entries = Fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& Entry : Entries) {
        // A socket's link names no file, so it is read as it stands.
        char Target[64] = {};
        const QByteArray Path = QFile::encodeName(Fds.filePath(Entry));
        const ssize_t N = ::readlink(Path.constData(), Target, sizeof Target - 1);
        if (N > 0 && QByteArray(Target, qsizetype(N)) == Wanted)
            return true;
    }
    return false;
}

}  // namespace

LoopbackPeer LoopbackPeer::Of(int Fd, const QStringList& Candidates)
{
    LoopbackPeer Peer;
    sockaddr_storage Local{};
    sockaddr_storage Remote{};
    socklen_t LocalLength = sizeof Local;
    socklen_t RemoteLength = sizeof Remote;
    if (Fd < 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &LocalLength) != 0
        || ::getpeername(Fd, reinterpret_cast<sockaddr*>(&Remote), &RemoteLength) != 0)
        return Peer;
    if (!IsLoopback(Remote))
        return Peer;
    // The peer's socket: its local end is our remote end and the other way round.
    const QByteArray Inode = SocketInode(ProcEndpoint(Remote), ProcEndpoint(Local));
    if (Inode.isEmpty() || Inode == "0")
        return Peer;
    if (ProcessHoldsSocket(QStringLiteral("self"), Inode)) {
        Peer.Owner = Kind::ThisProcess;
        return Peer;
    }
    const QString Self = QString::number(::getpid());
    const QStringList Pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& Pid : Pids) {
        bool Number = false;
        Pid.toLongLong(&Number);
        if (!Number || Pid == Self)
            continue;
        const QString Program = QFileInfo(QStringLiteral("/proc/") + Pid + QStringLiteral("/exe")).symLinkTarget();
        if (Program.isEmpty() || !Candidates.contains(QFileInfo(Program).fileName()))
            continue;
        if (ProcessHoldsSocket(Pid, Inode)) {
            Peer.Owner = Kind::OtherProcess;
            Peer.Program = Program;
            return Peer;
        }
    }
    return Peer;
}

}  // namespace platform
