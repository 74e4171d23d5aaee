#pragma once

#include "platform/MessageSink.h"

namespace platform {

// Writes each message as one line "<caption>: <text>" to standard error.
class StderrMessageSink : public MessageSink {
public:
    void Show(const QString& caption, const QString& text) override;
};

}  // namespace platform
