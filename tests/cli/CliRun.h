#pragma once

// Runs kv5flash's command line in process, on a thread of its own, while the
// test's thread keeps its event loop (and the simulated docks on it) going.

#include "cli/CommandLine.h"
#include "cli/DockJob.h"

#include "platform/Wait.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct CliRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The JSON lines of standard output.
    QList<QJsonObject> Events() const
    {
        QList<QJsonObject> events;
        for (const QByteArray& line : out.split('\n'))
            if (!line.isEmpty())
                events << QJsonDocument::fromJson(line).object();
        return events;
    }
    // Events of one kind ("result", "message", ...), optionally of one dock.
    QList<QJsonObject> Events(const QString& kind, const QString& dock = {}) const
    {
        QList<QJsonObject> events;
        for (const QJsonObject& e : Events())
            if (e.value(QStringLiteral("event")).toString() == kind
                && (dock.isEmpty() || e.value(QStringLiteral("dock")).toString() == dock))
                events << e;
        return events;
    }
    QStringList Texts(const QString& kind, const QString& dock = {}) const
    {
        QStringList texts;
        for (const QJsonObject& e : Events(kind, dock))
            texts << e.value(QStringLiteral("text")).toString();
        return texts;
    }
};

// Whether a --json output line is the write stage's progress at `bytes` or
// past it, short of the image's end (progress comes a few times a second).
inline bool IsWriteProgressPast(const QByteArray& line, qint64 bytes)
{
    const QJsonObject e = QJsonDocument::fromJson(line.trimmed()).object();
    return e.value(QStringLiteral("event")).toString() == QLatin1String("progress")
        && e.value(QStringLiteral("stage")).toString() == QLatin1String("write")
        && e.value(QStringLiteral("bytes")).toInteger() >= bytes
        && e.value(QStringLiteral("bytes")).toInteger() < e.value(QStringLiteral("total")).toInteger();
}

// onOut sees each piece of standard output as it is written (on the job's thread).
inline CliRun RunCli(const QStringList& arguments, const std::function<void(const QByteArray&)>& onOut = {})
{
    auto result = std::make_shared<CliRun>();
    auto lock = std::make_shared<std::mutex>();
    std::atomic<bool> done{false};
    kv5cli::Console console;
    console.out = [result, lock, onOut](const QByteArray& bytes) {
        {
            const std::lock_guard<std::mutex> guard(*lock);
            // A copy: appended to the empty output, the first piece would
            // share its bytes with the line the job's thread still holds, and
            // the thread checker does not see Qt's count of those owners.
            result->out.append(bytes.constData(), bytes.size());
        }
        if (onOut)
            onOut(bytes);
    };
    console.err = [result, lock](const QByteArray& bytes) {
        const std::lock_guard<std::mutex> guard(*lock);
        result->err.append(bytes.constData(), bytes.size());
    };
    int code = -1;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        code = kv5cli::RunCommandLine(QStringList{QStringLiteral("kv5flash")} + arguments, console);
        done = true;
    }));
    thread->start();
    platform::WaitUntil(-1, 10, [&] { return done.load(); });
    thread->wait();
    const std::lock_guard<std::mutex> guard(*lock);
    CliRun run = *result;
    run.exitCode = code;
    return run;
}
