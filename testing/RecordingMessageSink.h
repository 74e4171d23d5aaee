#pragma once

#include "platform/MessageSink.h"

#include <QStringList>

#include <mutex>

namespace platform {

// Keeps every message instead of showing it, so that tests can read them.
// Installs itself on construction and restores the default on destruction.
// Messages may come from several threads.
class RecordingMessageSink : public MessageSink {
public:
    RecordingMessageSink();
    ~RecordingMessageSink() override;
    RecordingMessageSink(const RecordingMessageSink&) = delete;
    RecordingMessageSink& operator=(const RecordingMessageSink&) = delete;

    void Show(const QString& caption, const QString& text) override;

    QStringList Messages() const;
    QStringList Captions() const;
    void Clear();

private:
    mutable std::mutex FLock;
    QStringList FMessages;
    QStringList FCaptions;
};

}  // namespace platform
