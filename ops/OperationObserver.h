#pragma once

#include "ops/Stage.h"

#include <QString>

namespace ops {

// What a dock operation tells while it runs, on the thread that runs it.
class OperationObserver {
public:
    virtual ~OperationObserver() = default;
    // The link is open.
    virtual void Connected() { }
    virtual void StageStarted(Stage S) { (void)S; }
    // Bytes of the stage's data the dock has been given so far, of Total.
    virtual void Progress(Stage S, qint64 Done, qint64 Total)
    {
        (void)S;
        (void)Done;
        (void)Total;
    }
    // Something found on the way that a person may want to know.
    virtual void Note(const QString& Text) { (void)Text; }

protected:
    OperationObserver() = default;
    OperationObserver(const OperationObserver&) = default;
    OperationObserver& operator=(const OperationObserver&) = default;
};

}  // namespace ops
