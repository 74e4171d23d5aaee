#include "platform/LoopbackPeer.h"

#include "platform/SharedLook.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStringList>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// The inode of the TCP socket whose local end is Local and remote end is
// Remote, asked of the kernel by exactly that pair (sock_diag): one answer
// however many connections the machine holds. 0 when there is none or the
// kernel does not say.
unsigned long DiagSocketInode(const sockaddr_storage& Local, const sockaddr_storage& Remote)
{
    if (Local.ss_family != Remote.ss_family || (Local.ss_family != AF_INET && Local.ss_family != AF_INET6))
        return 0;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } Message{};
    Message.Header.nlmsg_len = sizeof Message;
    Message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    Message.Header.nlmsg_flags = NLM_F_REQUEST;
    Message.Request.sdiag_family = Local.ss_family;
    Message.Request.sdiag_protocol = IPPROTO_TCP;
    Message.Request.idiag_states = ~0U;
    inet_diag_sockid& Id = Message.Request.id;
    Id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    Id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (Local.ss_family == AF_INET) {
        const auto* L = reinterpret_cast<const sockaddr_in*>(&Local);
        const auto* R = reinterpret_cast<const sockaddr_in*>(&Remote);
        Id.idiag_sport = L->sin_port;
        Id.idiag_dport = R->sin_port;
        std::memcpy(Id.idiag_src, &L->sin_addr, sizeof L->sin_addr);
        std::memcpy(Id.idiag_dst, &R->sin_addr, sizeof R->sin_addr);
    } else {
        const auto* L = reinterpret_cast<const sockaddr_in6*>(&Local);
        const auto* R = reinterpret_cast<const sockaddr_in6*>(&Remote);
        Id.idiag_sport = L->sin6_port;
        Id.idiag_dport = R->sin6_port;
        std::memcpy(Id.idiag_src, &L->sin6_addr, sizeof L->sin6_addr);
        std::memcpy(Id.idiag_dst, &R->sin6_addr, sizeof R->sin6_addr);
    }
    const int Fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (Fd < 0)
        return 0;
    unsigned long Inode = 0;
    sockaddr_nl Kernel{};
    Kernel.nl_family = AF_NETLINK;
    if (::sendto(Fd, &Message, sizeof Message, 0, reinterpret_cast<const sockaddr*>(&Kernel), sizeof Kernel)
        == static_cast<ssize_t>(sizeof Message)) {
        alignas(nlmsghdr) char Buffer[8192];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        int Left = static_cast<int>(N);
        for (auto* H = reinterpret_cast<nlmsghdr*>(Buffer); N > 0 && NLMSG_OK(H, Left); H = NLMSG_NEXT(H, Left)) {
            if (H->nlmsg_type != SOCK_DIAG_BY_FAMILY || H->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            Inode = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(H))->idiag_inode;
            break;
        }
    }
    ::close(Fd);
    return Inode;
}

// The inode of the socket whose local end is Local and remote end is Remote,
// from /proc/net/tcp and tcp6, where sock_diag cannot be used.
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

// A process's descriptors as a look found them: descriptor name to socket
// inode (0: not a socket).
using DescriptorInodes = std::unordered_map<std::string, unsigned long>;

// The socket inodes a process holds, read from its descriptors. Descriptors
// that `Read` holds from an earlier look are taken as they were and only the
// others are read (a look at a simulator with thousands of sockets then reads
// only the connections made since); `Read` becomes what this look found.
std::unordered_set<unsigned long> SocketsOf(const QString& Pid, DescriptorInodes& Read)
{
    std::unordered_set<unsigned long> Inodes;
    DescriptorInodes Found;
    const QByteArray Folder = QFile::encodeName(QStringLiteral("/proc/") + Pid + QStringLiteral("/fd/"));
    DIR* Dir = ::opendir(Folder.constData());
    if (Dir == nullptr) {
        Read.clear();
        return Inodes;
    }
    while (const dirent* Entry = ::readdir(Dir)) {
        if (Entry->d_name[0] == '.')
            continue;
        unsigned long Inode = 0;
        if (const auto Earlier = Read.find(Entry->d_name); Earlier != Read.end()) {
            Inode = Earlier->second;
        } else {
            // A socket's link names no file, so it is read as it stands.
            char Target[64] = {};
            const QByteArray Path = Folder + Entry->d_name;
            const ssize_t N = ::readlink(Path.constData(), Target, sizeof Target - 1);
            if (N <= 0 || std::sscanf(Target, "socket:[%lu]", &Inode) != 1)
                Inode = 0;
        }
        Found.emplace(Entry->d_name, Inode);
        if (Inode != 0)
            Inodes.insert(Inode);
    }
    ::closedir(Dir);
    Read = std::move(Found);
    return Inodes;
}

std::unordered_set<unsigned long> SocketsOf(const QString& Pid)
{
    DescriptorInodes None;
    return SocketsOf(Pid, None);
}

// Descriptors numbered in a row this long without one open end a probe.
constexpr int ProbeGap = 16;

// The socket inodes of the descriptors numbered above Highest, read one by
// one until ProbeGap numbers in a row are not open: a process gives a new
// descriptor the lowest free number, so the connections it took since the
// last look mostly sit above the highest one it read, and reading a handful
// of them costs far less than listing thousands (the listing alone is most
// of a look at a simulator that serves a thousand docks). A descriptor
// reused below Highest is not seen; the caller then looks at them all.
// Read gains what was found, and Highest moves up.
std::unordered_set<unsigned long> SocketsAbove(const QString& Pid, DescriptorInodes& Read, long& Highest)
{
    std::unordered_set<unsigned long> Inodes;
    const QByteArray Folder = QFile::encodeName(QStringLiteral("/proc/") + Pid + QStringLiteral("/fd/"));
    int Missing = 0;
    for (long Fd = Highest + 1; Missing < ProbeGap; ++Fd) {
        char Target[64] = {};
        const std::string Name = std::to_string(Fd);
        const ssize_t N = ::readlink((Folder + Name.c_str()).constData(), Target, sizeof Target - 1);
        if (N <= 0) {
            ++Missing;
            continue;
        }
        Missing = 0;
        Highest = Fd;
        unsigned long Inode = 0;
        if (std::sscanf(Target, "socket:[%lu]", &Inode) != 1)
            Inode = 0;
        Read[Name] = Inode;
        if (Inode != 0)
            Inodes.insert(Inode);
    }
    return Inodes;
}

// The highest descriptor number among those read (-1: none).
long HighestOf(const DescriptorInodes& Read)
{
    long Highest = -1;
    for (const auto& Entry : Read)
        Highest = std::max(Highest, std::strtol(Entry.first.c_str(), nullptr, 10));
    return Highest;
}

// The executable of a process ("" when it is gone or cannot be seen).
QString ProgramOf(const QString& Pid)
{
    char Target[4096];
    const QByteArray Link = QFile::encodeName(QStringLiteral("/proc/") + Pid + QStringLiteral("/exe"));
    const ssize_t N = ::readlink(Link.constData(), Target, sizeof Target - 1);
    return N > 0 ? QFile::decodeName(QByteArray(Target, static_cast<qsizetype>(N))) : QString();
}

bool IsCandidate(const QString& Program, const QStringList& Candidates)
{
    return !Program.isEmpty() && Candidates.contains(QFileInfo(Program).fileName());
}

// The sockets of the candidate processes looked into so far. Many docks
// connect at once to one simulator that holds thousands of sockets: what one
// look at its descriptors found serves every lookup that comes after it, and
// a socket not among them sends for a new look, one at a time per process and
// made without the lock: a lookup waits at most for the look under way and the
// one after it. The first look lists and reads every descriptor; a later one
// reads those numbered above the highest read so far (where a socket taken
// since mostly sits). A socket it does not find (its descriptor number was
// used before, or lies beyond a gap) is looked for once more, listing and
// reading every descriptor. An inode once seen held
// stays so (inodes are not given out again while the process runs); the
// process's executable is read again at every answer, so a process that
// ended and left its number to another program is never taken for the one
// before.
class HolderCache {
public:
    // The executable of the candidate process already known to hold the
    // socket, or "". This process is never among those looked into.
    QString Known(unsigned long Inode, const QStringList& Candidates)
    {
        QStringList Pids;
        {
            const std::lock_guard<std::mutex> Guard(FLock);
            for (const auto& [Pid, Seen] : FSeen) {
                if (Seen.Inodes.count(Inode) != 0)
                    Pids << QString::fromStdString(Pid);
            }
        }
        for (const QString& Pid : Pids) {
            if (QString Program = ProgramOf(Pid); IsCandidate(Program, Candidates))
                return Program;
        }
        return {};
    }

    // The processes looked into before, most likely to hold the next socket
    // asked about.
    QStringList Looked()
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        QStringList Pids;
        for (const auto& Entry : FSeen)
            Pids << QString::fromStdString(Entry.first);
        return Pids;
    }

    // Whether the process holds the socket, looking at its descriptors again
    // when the socket is not among those seen.
    bool Holds(const QString& Pid, unsigned long Inode)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        Process& P = FSeen[Pid.toStdString()];
        const auto Held = [&P, Inode] { return P.Inodes.count(Inode) != 0; };
        P.Looks.AwaitFresh(Guard, Held, [&](std::unique_lock<std::mutex>& G) { LookAt(P, Pid, G, Look::Above); });
        if (Held())
            return true;
        // A look that began after this lookup did not find it: its descriptor
        // number was used before, and every descriptor is listed and read anew.
        P.Looks.MakeOwn(Guard, Held, [&](std::unique_lock<std::mutex>& G) { LookAt(P, Pid, G, Look::Whole); });
        return Held();
    }

    static HolderCache& Instance()
    {
        static HolderCache Cache;
        return Cache;
    }

private:
    struct Process {
        std::unordered_set<unsigned long> Inodes;
        DescriptorInodes Read;  // what the looks found
        long Highest = -1;      // the highest descriptor number in Read
        platform::SharedLook Looks;
    };

    // How a look reads the descriptors: those numbered above the highest
    // read so far (once there is one), or every one listed anew.
    enum class Look { Above, Whole };

    // One look at the process's descriptors (Guard held, released while it reads).
    static void LookAt(Process& P, const QString& Pid, std::unique_lock<std::mutex>& Guard, Look How)
    {
        DescriptorInodes Read = std::move(P.Read);
        long Highest = P.Highest;
        const bool Probe = How == Look::Above && Highest >= 0;
        if (!Probe)
            Read.clear();
        Guard.unlock();
        std::unordered_set<unsigned long> Found;
        if (Probe) {
            Found = SocketsAbove(Pid, Read, Highest);
        } else {
            Found = SocketsOf(Pid, Read);
            Highest = HighestOf(Read);
        }
        Guard.lock();
        P.Read = std::move(Read);
        P.Highest = Highest;
        P.Inodes.merge(Found);
    }

    std::mutex FLock;
    std::unordered_map<std::string, Process> FSeen;
};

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
    unsigned long Inode = DiagSocketInode(Remote, Local);
    if (Inode == 0)
        Inode = SocketInode(ProcEndpoint(Remote), ProcEndpoint(Local)).toULong();
    if (Inode == 0)
        return Peer;
    HolderCache& Cache = HolderCache::Instance();
    const QString Self = QString::number(::getpid());
    if (QString Program = Cache.Known(Inode, Candidates); !Program.isEmpty()) {
        Peer.Owner = Kind::OtherProcess;
        Peer.Program = std::move(Program);
        return Peer;
    }
    auto HeldBy = [&](const QString& Pid) {
        bool Number = false;
        Pid.toLongLong(&Number);
        if (!Number || Pid == Self)
            return false;
        QString Program = ProgramOf(Pid);
        if (!IsCandidate(Program, Candidates) || !Cache.Holds(Pid, Inode))
            return false;
        Peer.Owner = Kind::OtherProcess;
        Peer.Program = std::move(Program);
        return true;
    };
    // The candidates looked into before first (a simulator that serves many
    // docks holds most sockets asked about), then every other process: a
    // reading of every process's executable for each of a thousand docks
    // costs more than the looks themselves.
    const QStringList Looked = Cache.Looked();
    for (const QString& Pid : Looked) {
        if (HeldBy(Pid))
            return Peer;
    }
    for (const QString& Pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!Looked.contains(Pid) && HeldBy(Pid))
            return Peer;
    }
    // Last, as a program that talks to docks holds many sockets of its own.
    if (SocketsOf(QStringLiteral("self")).count(Inode) != 0)
        Peer.Owner = Kind::ThisProcess;
    return Peer;
}

}  // namespace platform
