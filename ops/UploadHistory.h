#pragma once

#include "ops/OperationResult.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class FlashImage;

namespace ops {

// One dock action as the station's upload history keeps it.
struct HistoryRecord {
    qint64 Id = 0;  // given by the store; 0 for a record not written yet
    // When the action started and ended (UTC).
    QDateTime Started;
    QDateTime Ended;
    // The station: its host name and the user who ran the action.
    QString Host;
    QString User;
    // "kv5flash" or "KV5FlashUpload", and its version.
    QString Program;
    QString ProgramVersion;
    // "upload", "dry-run", "info", "clear-eeprom", "set-time", "test-email".
    QString Action;
    // The dock: "tcp" or "usb", its address or USB device path, and the name it
    // gave in answer to the discovery enquiry (empty where not known).
    QString Link;
    QString Address;
    QString DockName;
    // The firmware the dock ran before and after the action (Known false: not read).
    DockFirmware Before;
    DockFirmware After;
    // Upload and dry run: the firmware file (its path, version, date text and
    // the SHA-256 of its bytes as lower-case hex). Empty path: no file.
    QString FilePath;
    int FileVersion = 0;
    QByteArray FileDate;
    QString FileSha256;
    // The stages reached (StageName, in order; stored joined by commas) and
    // how the action ended.
    QStringList Stages;
    QString Outcome;  // OutcomeName, or "current" for an upload that found the dock current
    int ExitCode = 0;
    QString Text;
    QString Detail;
    bool Confirmed = false;
    bool ResetAcknowledged = false;
    int EraseErrors = 0;
    int WriteErrors = 0;
    // 1 for the first attempt on this dock within one run.
    int Attempt = 1;

    // A record of this station (host, user) and program, started now.
    static HistoryRecord Begin(const QString& Program, const QString& ProgramVersion, const QString& Action);
    // Takes what the operation ended with: firmware, stages, outcome, texts,
    // confirmation, reset, error counts; Ended is set to now.
    void Take(const OperationResult& Result);
    // Takes the firmware file's path, version, date and digest.
    void TakeFile(const FlashImage& Image);
};

// Which records a query returns.
struct HistoryFilter {
    // A dock: "tcp" or "usb", and its address or device path (empty: every
    // dock of that link; compared without regard to case).
    struct Dock {
        QString Link;
        QString Address;
    };
    // Records of any of these docks; empty: of every dock.
    QList<Dock> Docks;
    // Only records started at or after this moment (invalid: all).
    QDateTime Since;
    // Only records whose outcome is not "done".
    bool FailedOnly = false;
};

// The station's upload history: an SQLite database (Qt's QSQLITE driver)
// that several programs write at once, each record in one statement. WAL
// journal, a busy timeout and retries on SQLITE_BUSY keep concurrent writers
// from losing records.
//
// One object is one database connection, used only on the thread that
// created it; every object has a connection name of its own, so threads and
// programs each open their own.
//
// The file carries its schema version (PRAGMA user_version); Open() creates
// the schema of a new file and migrates an older one. A file that is not such
// a database, is damaged or comes from a newer program is never written:
// Open() fails and ErrorText() says why.
class UploadHistory {
public:
    static constexpr int SchemaVersion = 2;
    // Waits this long for a lock held by another writer before a retry.
    static constexpr int BusyTimeoutMs = 5000;

    UploadHistory();
    ~UploadHistory();
    UploadHistory(const UploadHistory&) = delete;
    UploadHistory& operator=(const UploadHistory&) = delete;

    // $KV5_HISTORY_DB if set, else <generic data folder>/kv5flash/history.sqlite
    // ($XDG_DATA_HOME/kv5flash/history.sqlite, by default ~/.local/share/...).
    static QString DefaultPath();

    // Opens (creates when missing, with its folder) and migrates the database.
    // With CreateIfMissing false a missing file is not created: Open() fails
    // and Missing() is true.
    bool Open(const QString& Path, bool CreateIfMissing = true);
    bool IsOpen() const { return FOpen; }
    bool Missing() const { return FMissing; }
    const QString& Path() const { return FPath; }
    // Why the last Open(), Add() or Query() failed, and what a person can do
    // about it ("move it aside; a new one is made at the next run").
    const QString& ErrorText() const { return FError; }
    const QString& Advice() const { return FAdvice; }

    // Writes one record; false (ErrorText) when it could not be written.
    bool Add(const HistoryRecord& Record);
    // The records that pass the filter, oldest first; nullopt (ErrorText) on an error.
    std::optional<QList<HistoryRecord>> Query(const HistoryFilter& Filter);

    // The schema version of the open file (for tests and the listing).
    int FileSchemaVersion();

private:
    bool OpenFile(const QString& Path, bool CreateIfMissing);
    bool Fail(const QString& Text, const QString& Advice = {});
    void Close();

    QString FConnection;
    QString FPath;
    QString FError;
    QString FAdvice;
    bool FOpen = false;
    bool FMissing = false;
};

// The host name and the user of this station, as records carry them.
QString StationHost();
QString StationUser();

}  // namespace ops
