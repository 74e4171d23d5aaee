#pragma once

#include "ops/DockFirmware.h"
#include "ops/OperationObserver.h"
#include "ops/OperationResult.h"

#include <QDateTime>
#include <QObject>
#include <QString>

class FlashImage;
class TVeltronaKV5Dock;

namespace ops {

// The dock operations both faces run, on one dock component whose link (an
// Ethernet address or a USB device) the caller has chosen. Each operation
// runs on the component's thread, waits cooperatively (the event loop runs
// inside it), reports its stages and progress to the observer and returns one
// OperationResult. The component's own messages (the window's texts) go to
// the thread's message sink as they always do.
//
// Abort() may be called from inside the event loop of the component's thread
// (a timer, a signal's handler): it closes the link, which ends every wait of
// the component, and the operation returns Interrupted. Nothing is sent
// after it.
class DockSession {
public:
    explicit DockSession(TVeltronaKV5Dock& Dock, OperationObserver* Observer = nullptr);
    ~DockSession();
    DockSession(const DockSession&) = delete;
    DockSession& operator=(const DockSession&) = delete;

    // Opens the link (about 5 s at most over Ethernet). Unreachable when it did not open.
    OperationResult Connect();
    // Closes the link if it is open.
    void Close();
    bool IsOpen() const;

    // The dock's firmware version and date ("Current dock flash version is ...").
    OperationResult Info();
    // Reads the dock's firmware; Known is false when the dock did not answer both questions.
    DockFirmware ReadFirmware();

    struct UploadOptions {
        // Read the dock's firmware first (reported as Before).
        bool ReadBefore = true;
        // Wait for the dock after "RST" and check that it runs the image's firmware.
        bool Confirm = true;
        // The longest the confirmation takes, from "RST" on.
        int ConfirmTimeoutMs = 60000;
        // Send nothing to a dock that already runs the image's version and
        // date (read first, whatever ReadBefore says): done, AlreadyCurrent.
        bool SkipCurrent = false;
    };
    // Checks what may be sent (the boot kernel for this dock), loads the
    // kernel, erases and writes the image, resets the dock and, if asked,
    // confirms the new firmware. The link must be open.
    OperationResult Upload(const FlashImage& Image, const UploadOptions& Options);
    // What an upload would do: reads the dock's firmware and checks what may be
    // sent; nothing that changes the dock is sent.
    OperationResult DryRun(const FlashImage& Image);
    // Waits for a restarted dock to come back and checks its firmware against
    // the image's (the link is closed afterwards).
    OperationResult ConfirmFirmware(const FlashImage& Image, int TimeoutMs);

    // Zeroes Word10, Long12 and Long16 of the dock's configuration ("EEProm Cleared!").
    OperationResult ClearEeprom();
    // Sets the dock's clock to Now.
    OperationResult SetTime(const QDateTime& Now);
    // Asks the dock for a test e-mail and waits up to ReportWaitMs for its report.
    OperationResult TestEmail(int ReportWaitMs);

    // Stops the running operation: see the class comment.
    void Abort();
    bool Aborted() const { return FAborted; }

    // 261 -> "2.61" (a file's version), and as "Dock Flash Info" shows a dock's: 705 -> "7.5".
    static QString FileVersionText(int Version);
    static QString DockVersionText(int Version);

private:
    void Enter(OperationResult& Result, Stage S);
    // Reads the dock's firmware into Result.Before (the read stage); false when it did not answer.
    bool ReadBefore(OperationResult& Result);
    OperationResult NoFirmwareAnswer(OperationResult Result);
    OperationResult Finish(OperationResult Result, Outcome O, const QString& Text, const QString& Detail = {});
    OperationResult Interrupted(OperationResult Result);
    // A failure of the command just sent: passing unless the dock refused it.
    OperationResult CommandFailed(OperationResult Result, const QString& Text, const QString& Detail = {});
    void UploadStepReached(int Step);
    void FlashProgress(int Total, int Remain);

    TVeltronaKV5Dock& FDock;
    OperationObserver* FObserver;  // never null: a quiet one when none was given
    QObject FContext;              // receiver of the component's signals for this session
    bool FAborted = false;
    Stage FStage = Stage::Connect;
    // The progress last told in this stage: it never goes back (over USB the
    // first kernel piece counts against the whole kernel, the second after it).
    qint64 FStageDone = 0;
    OperationResult* FRunning = nullptr;  // the upload under way, for its stages
};

}  // namespace ops
