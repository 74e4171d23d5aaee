#pragma once

#include "platform/MessageSink.h"

class QWidget;

namespace platform {

// Shows each message as a modal QMessageBox with one OK button.
class MessageBoxSink : public MessageSink {
public:
    explicit MessageBoxSink(QWidget* parent = nullptr)
        : FParent(parent)
    { }
    void Show(const QString& caption, const QString& text) override;

private:
    QWidget* FParent;
};

}  // namespace platform
