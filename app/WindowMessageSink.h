#pragma once

#include "platform/MessageSink.h"

#include <QObject>
#include <QPointer>

class QWidget;

// The program's message sink: messages are shown (Shown, a message box) while
// the main window is open. Once the user has closed the window the program is
// on its way out; a dock action cut short by the close may still report, and
// those messages go to AfterClose (standard error) instead of raising boxes
// with no window behind them.
class WindowMessageSink : public QObject, public platform::MessageSink {
    Q_OBJECT

public:
    WindowMessageSink(QWidget* Window, platform::MessageSink& Shown, platform::MessageSink& AfterClose);

    void Show(const QString& caption, const QString& text) override;
    bool WindowClosed() const { return FClosed; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    QPointer<QWidget> FWindow;
    platform::MessageSink& FShown;
    platform::MessageSink& FAfterClose;
    bool FClosed = false;
};
