#pragma once

#include <QByteArray>
#include <QString>

// Reads files the program is handed by name (firmware files, boot kernels)
// without ever blocking on them: the file is opened without waiting, checked
// to be a regular file on the very descriptor that is read, and read up to a
// limit. A named pipe, a device or a folder is refused before a byte is read.
struct RegularFile {
    enum class Status { Read, Missing, NotRegular, Unreadable };

    Status Result = Status::Unreadable;
    QByteArray Bytes;     // at most the limit asked for
    qint64 FileSize = 0;  // the size the system reports for the file
    QString ErrorText;    // what went wrong, for a person

    bool Ok() const { return Result == Status::Read; }

    static RegularFile Read(const QString& Path, qint64 Limit);
};
