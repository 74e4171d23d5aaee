#pragma once

#include "ops/DockFirmware.h"
#include "ops/Outcome.h"
#include "ops/Stage.h"

#include <QList>
#include <QString>

namespace ops {

// What one dock operation ended with.
struct OperationResult {
    Outcome Result = Outcome::Done;
    // The text the dock component or the window shows for it ("Flash Upload
    // Completed", "Connection with dock failed!", ...).
    QString Text;
    // What was found and what to do next, for a person.
    QString Detail;
    // The stages the operation entered, in order.
    QList<Stage> Stages;
    // Whether anything that changes the dock was sent.
    bool DockChanged = false;
    // The firmware the dock reported before and after (an upload; info fills Before).
    DockFirmware Before;
    DockFirmware After;
    // Upload: the dock came back running the file's firmware.
    bool Confirmed = false;
    // Upload: the dock acknowledged "RST" (false when only its return told).
    bool ResetAcknowledged = false;
    // Upload: acknowledgement packets that carried the dock's erase and write error reports.
    int EraseErrors = 0;
    int WriteErrors = 0;
    // Upload that skips a current dock: the dock already ran the file's
    // firmware and nothing was sent.
    bool AlreadyCurrent = false;
    // Failed for a passing reason: the link did not open or dropped, or a
    // command went unanswered. The same operation started again may succeed.
    // Never set when the dock refused a command or reported errors, nor when
    // it may already hold what was sent.
    bool Passing = false;
};

}  // namespace ops
