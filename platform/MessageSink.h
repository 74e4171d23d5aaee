#pragma once

#include <QString>

namespace platform {

// Where the program's modal messages go: a message box in the window, a
// recorder in tests, standard error in command-line tools. One sink is
// installed for the whole process; a thread may put a sink of its own in
// front of it (a command-line tool that serves several docks at once, one
// per thread). Show() returns once the user has acknowledged the message (a
// box with one OK button). A process-wide sink may be called from any thread
// that shows a message.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const QString& caption, const QString& text) = 0;
};

// Installs sink (not owned) for all later messages; nullptr restores the
// default, which writes to standard error.
void InstallMessageSink(MessageSink* sink);

// Restores the default if sink is the one installed (for a sink that goes
// away); leaves any other sink in place.
void UninstallMessageSink(MessageSink* sink);

// Installs sink (not owned) for the messages shown on the calling thread
// only, ahead of the process-wide one; nullptr removes it.
void InstallThreadMessageSink(MessageSink* sink);

// A thread sink for the lifetime of the object.
class ScopedThreadMessageSink {
public:
    explicit ScopedThreadMessageSink(MessageSink* sink) { InstallThreadMessageSink(sink); }
    ~ScopedThreadMessageSink() { InstallThreadMessageSink(nullptr); }
    ScopedThreadMessageSink(const ScopedThreadMessageSink&) = delete;
    ScopedThreadMessageSink& operator=(const ScopedThreadMessageSink&) = delete;
};

// The caption of every message: the application title.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// Shows text with the application title as caption through the installed sink.
void ShowMessage(const QString& text);

}  // namespace platform
