#include "testing/LoopbackAddresses.h"

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing {

namespace {

QByteArray LockPath(int n)
{
    return QByteArrayLiteral("/tmp/kv5-loopback-") + QByteArray::number(n) + QByteArrayLiteral(".lock");
}

// Opens (creating if need be) the lock file of block n; -1 with errno set when
// it cannot be had. An existing file is opened without O_CREAT, so that a file
// another user created can still be locked where the system refuses O_CREAT on
// other users' files in /tmp.
int OpenLockFile(int n)
{
    const QByteArray path = LockPath(n);
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::fchmod(fd, 0644);
    }
    return fd;
}

// Claims a block: the first whose lock file this process can lock. The lock
// file stays open (and locked) until the process ends.
int ClaimBlock()
{
    QByteArray lastError = "every block is in use by other processes";
    for (int n = 0; n < kLoopbackBlocks; ++n) {
        const int fd = OpenLockFile(n);
        if (fd < 0) {
            lastError = LockPath(n) + ": " + std::strerror(errno);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return n;
        if (errno != EWOULDBLOCK)
            lastError = LockPath(n) + ": " + std::strerror(errno);
        ::close(fd);
    }
    qFatal("No loopback address block free for this process (%d blocks, lock files %s...): %s", kLoopbackBlocks,
           LockPath(0).constData(), lastError.constData());
}

int Block()
{
    static const int block = ClaimBlock();
    return block;
}

QHostAddress Address(int third, int fourth)
{
    const quint32 ip =
        (127u << 24) | (quint32(kFirstLoopbackBlock + Block()) << 16) | (quint32(third) << 8) | quint32(fourth);
    return QHostAddress(ip);
}

}  // namespace

QHostAddress LoopbackAddress(int k)
{
    if (k < 1 || k > 254)
        qFatal("LoopbackAddress(%d): the number must be 1..254", k);
    return Address(0, k);
}

QHostAddress NextLoopbackAddress()
{
    static std::atomic<int> next{0};
    const int i = next.fetch_add(1);
    if (i >= 254 * 254)
        qFatal("The loopback block %s of this process is used up", qPrintable(LoopbackBlock()));
    return Address(1 + i / 254, 1 + i % 254);
}

QString LoopbackBlock()
{
    return QStringLiteral("127.%1.0.0/16").arg(kFirstLoopbackBlock + Block());
}

QString ListenError(const QHostAddress& address, const QString& error)
{
    return QStringLiteral("Cannot listen on %1 (this process's loopback block is %2): %3")
        .arg(address.toString(), LoopbackBlock(), error);
}

void ListenFailed(const QHostAddress& address, const QString& error)
{
    qFatal("%s", qPrintable(ListenError(address, error)));
}

}  // namespace testing
