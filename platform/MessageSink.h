#pragma once

#include <QString>

namespace platform {

// Where the program's modal messages go: a message box in the window, a
// recorder in tests, standard error in command-line tools. One sink is
// installed for the whole process; Show() returns once the user has
// acknowledged the message (a box with one OK button).
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const QString& caption, const QString& text) = 0;
};

// Installs sink (not owned) for all later messages; nullptr restores the
// default, which writes to standard error.
void InstallMessageSink(MessageSink* sink);

// The caption of every message: the application title.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// Shows text with the application title as caption through the installed sink.
void ShowMessage(const QString& text);

}  // namespace platform
