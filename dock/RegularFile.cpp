/*
 * Reads a file through plain POSIX calls, so that the type check and the read use one descriptor
 * and the name cannot come to mean another file in between. Result starts as Unreadable and
 * becomes Read only at the end, so a return that leaves it alone reports a failure. Each return
 * after a successful open must close the descriptor itself.
 */
#include "dock/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString ErrnoText(int Error)
{
    return QString::fromLocal8Bit(std::strerror(Error));
}

}  // namespace

RegularFile RegularFile::Read(const QString& Path, qint64 Limit)
{
    RegularFile File;
    const QByteArray Name = QFile::encodeName(Path);
    if (Name.isEmpty()) {
        File.Result = Status::Missing;
        File.ErrorText = QStringLiteral("no file named");
        return File;
    }
    // O_NONBLOCK: opening a named pipe that has no writer would otherwise wait for one.
    const int Fd = ::open(Name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) {
        // Saved at once, because later library calls may change errno.
        const int Error = errno;
        File.Result = Error == ENOENT ? Status::Missing : Status::Unreadable;
        File.ErrorText = ErrnoText(Error);
        return File;
    }
    struct stat Info { };
    if (::fstat(Fd, &Info) != 0) {
        File.ErrorText = ErrnoText(errno);
        ::close(Fd);
        return File;
    }
    if (!S_ISREG(Info.st_mode)) {
        File.Result = Status::NotRegular;
        File.ErrorText = S_ISDIR(Info.st_mode) ? QStringLiteral("a folder, not a file")
                                               : QStringLiteral("not a regular file (a pipe, socket or device)");
        ::close(Fd);
        return File;
    }
    File.FileSize = static_cast<qint64>(Info.st_size);
    // A negative limit counts as zero: nothing is read, but FileSize is still reported.
    const qint64 Wanted = Limit < 0 ? 0 : Limit;
    File.Bytes.resize(static_cast<qsizetype>(Wanted));
    qint64 Got = 0;
    // One read may deliver less than asked, so it repeats until the limit or the end of the file.
    while (Got < Wanted) {
        const ssize_t N = ::read(Fd, File.Bytes.data() + Got, static_cast<size_t>(Wanted - Got));
        if (N < 0) {
            // A signal interrupted the call before any data came; the same read is tried again.
            if (errno == EINTR)
                continue;
            File.ErrorText = ErrnoText(errno);
            ::close(Fd);
            // Drops what was already read, so a failed read does not pass on part of a file.
            File.Bytes.clear();
            return File;
        }
        if (N == 0)
            break;
        Got += N;
    }
    ::close(Fd);
    // Cuts the buffer, allocated at the full limit, down to the bytes that really arrived.
    File.Bytes.resize(static_cast<qsizetype>(Got));
    File.Result = Status::Read;
    return File;
}
