#pragma once

#include "platform/MessageSink.h"

#include <QStringList>

namespace platform {

// Keeps every message instead of showing it, so that tests can read them.
// Installs itself on construction and restores the default on destruction.
class RecordingMessageSink : public MessageSink {
public:
    RecordingMessageSink();
    ~RecordingMessageSink() override;
    RecordingMessageSink(const RecordingMessageSink&) = delete;
    RecordingMessageSink& operator=(const RecordingMessageSink&) = delete;

    void Show(const QString& caption, const QString& text) override;

    QStringList Messages() const { return FMessages; }
    QStringList Captions() const { return FCaptions; }
    void Clear();

private:
    QStringList FMessages;
    QStringList FCaptions;
};

}  // namespace platform
