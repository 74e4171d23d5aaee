#pragma once

#include <QByteArray>

namespace ops {

// The firmware a dock reports: its version number (value div 100 . value mod
// 100) and the date text of the firmware.
struct DockFirmware {
    bool Known = false;  // both were read
    int Version = 0;
    QByteArray Date;

    // The same firmware as a file's version and date. The dock's date text may
    // carry trailing zero bytes, line ends or spaces, on either side.
    bool Matches(int FileVersion, const QByteArray& FileDate) const;
    // A date text without what may trail it (NUL, CR, LF, space).
    static QByteArray TrimmedDate(const QByteArray& Date);
};

}  // namespace ops
