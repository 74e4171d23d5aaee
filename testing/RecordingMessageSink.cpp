/*
 * Keeps captions and messages in two lists changed together under one lock, so equal indexes
 * belong to the same message.
 */
#include "testing/RecordingMessageSink.h"

namespace platform {

RecordingMessageSink::RecordingMessageSink()
{
    InstallMessageSink(this);
}

RecordingMessageSink::~RecordingMessageSink()
{
    UninstallMessageSink(this);
}

void RecordingMessageSink::Show(const QString& caption, const QString& text)
{
    const std::lock_guard<std::mutex> lock(FLock);
    FCaptions << caption;
    FMessages << text;
}

QStringList RecordingMessageSink::Messages() const
{
    const std::lock_guard<std::mutex> lock(FLock);
    return FMessages;
}

// Locks separately from Messages(), so a Show() between the two calls can leave the two results
// different in length.
QStringList RecordingMessageSink::Captions() const
{
    const std::lock_guard<std::mutex> lock(FLock);
    return FCaptions;
}

void RecordingMessageSink::Clear()
{
    const std::lock_guard<std::mutex> lock(FLock);
    FMessages.clear();
    FCaptions.clear();
}

}  // namespace platform
