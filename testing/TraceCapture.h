#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstring>
#include <mutex>

// Collects the lines of the USB trace (category "kv5.trace") while it exists.
// Lines may come from any thread (the polling threads trace too).
class TraceCapture {
public:
    TraceCapture()
    {
        Current().store(this);
        FPrevious = qInstallMessageHandler(&TraceCapture::Handler);
        QLoggingCategory::setFilterRules(QStringLiteral("kv5.trace.debug=true"));
    }

    ~TraceCapture()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(FPrevious);
        Current().store(nullptr);
    }

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // A list of its own: a shared copy would be detached outside the lock
    // while a polling thread appends to the original.
    QStringList Lines() const
    {
        std::lock_guard Lock(FLock);
        QStringList Copy;
        Copy.reserve(FLines.size());
        for (const QString& Line : FLines)
            Copy.append(Line);
        return Copy;
    }

    void Clear()
    {
        std::lock_guard Lock(FLock);
        FLines.clear();
    }

    // Lines that contain Text.
    int Count(const QString& Text) const
    {
        int N = 0;
        for (const QString& Line : Lines())
            N += Line.contains(Text) ? 1 : 0;
        return N;
    }

    // The lines cut to their first Length characters: the "which line" of
    // each, without the variable tail.
    QStringList Heads(int Length) const
    {
        QStringList Result;
        for (const QString& Line : Lines())
            Result << Line.left(Length);
        return Result;
    }

private:
    static std::atomic<TraceCapture*>& Current()
    {
        static std::atomic<TraceCapture*> Instance{nullptr};
        return Instance;
    }

    static void Handler(QtMsgType Type, const QMessageLogContext& Context, const QString& Message)
    {
        TraceCapture* Self = Current().load();
        if (Self != nullptr && Context.category != nullptr && std::strcmp(Context.category, "kv5.trace") == 0) {
            std::lock_guard Lock(Self->FLock);
            Self->FLines << Message;
            return;
        }
        if (Self != nullptr && Self->FPrevious != nullptr)
            Self->FPrevious(Type, Context, Message);
    }

    mutable std::mutex FLock;
    QStringList FLines;
    QtMessageHandler FPrevious = nullptr;
};
