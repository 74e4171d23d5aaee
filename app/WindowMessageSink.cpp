/*
 * Routes each message to one of two sinks, chosen by a flag that an event filter on the window
 * sets at its first close event and that stays set.
 */
#include "app/WindowMessageSink.h"

#include <QEvent>
#include <QWidget>

WindowMessageSink::WindowMessageSink(QWidget* Window, platform::MessageSink& Shown, platform::MessageSink& AfterClose)
    : FWindow(Window)
    , FShown(Shown)
    , FAfterClose(AfterClose)
{
    if (Window != nullptr)
        Window->installEventFilter(this);
}

void WindowMessageSink::Show(const QString& caption, const QString& text)
{
    // The null test covers a window destroyed without any close event.
    if (FClosed || FWindow.isNull())
        FAfterClose.Show(caption, text);
    else
        FShown.Show(caption, text);
}

bool WindowMessageSink::eventFilter(QObject* Watched, QEvent* Event)
{
    // The window accepts every close.
    if (Watched == FWindow && Event->type() == QEvent::Close)
        FClosed = true;
    return QObject::eventFilter(Watched, Event);
}
