#include "platform/MessageSink.h"

#include "platform/RecordingMessageSink.h"
#include "platform/StderrMessageSink.h"

#include <cstdio>

namespace platform {

namespace {

StderrMessageSink gStderrSink;
MessageSink* gSink = &gStderrSink;
QString gTitle = QStringLiteral("KV5 Flash Upload Utility");

}  // namespace

void InstallMessageSink(MessageSink* sink)
{
    gSink = sink != nullptr ? sink : &gStderrSink;
}

QString ApplicationTitle()
{
    return gTitle;
}

void SetApplicationTitle(const QString& title)
{
    gTitle = title;
}

void ShowMessage(const QString& text)
{
    gSink->Show(gTitle, text);
}

void StderrMessageSink::Show(const QString& caption, const QString& text)
{
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stderr);
}

RecordingMessageSink::RecordingMessageSink()
{
    InstallMessageSink(this);
}

RecordingMessageSink::~RecordingMessageSink()
{
    if (gSink == this)
        InstallMessageSink(nullptr);
}

void RecordingMessageSink::Show(const QString& caption, const QString& text)
{
    FCaptions << caption;
    FMessages << text;
}

void RecordingMessageSink::Clear()
{
    FMessages.clear();
    FCaptions.clear();
}

}  // namespace platform
