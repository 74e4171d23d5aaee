#pragma once

#include "dock/LinkRecorder.h"
#include "dock/SessionRecording.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FlashImage;

namespace ops {

class SessionRecorder;

// What one dock's link carried, into its SessionRecorder's file, tagged with the
// dock's name. Made by SessionRecorder::ForDock; called on the dock's thread.
class DockRecorder final : public LinkRecorder {
public:
    DockRecorder(SessionRecorder& Owner, QString Name);

    // The firmware file about to be uploaded: its header's version and date, its size and SHA-256.
    void NoteFirmware(const FlashImage& Image);

    void Opening(bool Usb) override;
    void Opened() override;
    void Closing() override;
    void Closed(qint64 Sent) override;
    void Error(int Channel, int Code, const QString& Text, qint64 Sent) override;
    void ControlOut(const QByteArray& Data) override;
    void ControlIn(const QByteArray& Data, qint64 Sent) override;
    void UserDataOut(const QByteArray& Data, bool Image) override;
    void UserDataIn(const QByteArray& Data, qint64 Sent) override;

private:
    session::Event NewEvent(session::Event::Kind Kind) const;
    session::Event Block(bool Out, bool Data) const;
    // The block's bytes into E; in a redacted recording, zeroed from
    // PayloadFrom on (the configuration payload; < 0: no payload).
    void SetBytes(session::Event& E, const QByteArray& Data, qsizetype PayloadFrom) const;
    void Write(const session::Event& E);

    SessionRecorder& FOwner;
    QString FName;
    bool FUsb = false;
    bool FAnnounced = false;
    qint64 FUserOffset = 0;
    QByteArray FLastCommandCode;
};

// One session recording: a file of JSON lines (dock/SessionRecording.h), one
// for the whole run, each dock's events tagged with the dock. Lines gather in
// memory and go to the file in large writes (and when a link closes, and at
// the end), so recording costs the session next to nothing. A file that
// cannot be made or written is reported once, through Warn, and the run goes
// on without it. Safe to use from several docks' threads at once.
class SessionRecorder {
public:
    struct Options {
        QString Path;
        // Zero the configuration payload ("REE" reply, "WEE" command), keeping its length.
        bool Redacted = false;
        QString Program;
        QString ProgramVersion;
        // One line, said at most once: the file could not be made or written.
        std::function<void(const QString&)> Warn;
    };

    explicit SessionRecorder(Options Value);
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // The recorder for the dock named Name (lives as long as this object).
    DockRecorder* ForDock(const QString& Name);
    bool Redacted() const { return FOptions.Redacted; }
    // Whether every line so far reached the file.
    bool Ok() const { return !FFailed.load(); }
    QString Path() const { return FOptions.Path; }
    // Seconds since the recording started.
    double Now() const { return static_cast<double>(FClock.nsecsElapsed()) / 1e9; }
    // Writes what has gathered to the file.
    void Flush();

    // Takes one finished line (any thread).
    void Append(const QByteArray& Line, bool FlushNow = false);

    static constexpr qsizetype FlushAt = 256 * 1024;

private:
    void FlushLocked();
    void Fail(const QString& Why);

    Options FOptions;
    QElapsedTimer FClock;
    std::mutex FMutex;
    QFile FFile;
    QByteArray FBuffer;
    std::vector<std::unique_ptr<DockRecorder>> FDocks;
    std::atomic<bool> FFailed{false};
};

}  // namespace ops
