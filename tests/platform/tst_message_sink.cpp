/*
 * Checks where platform::ShowMessage sends its text: to standard error by default, or to the
 * installed sink together with the application title as caption. The installed sink is state
 * shared by the whole process, so cleanup() puts the default back after every test.
 * RecordingMessageSink takes over when constructed and gives way to the default when destroyed,
 * while other sinks go in and out through InstallMessageSink.
 */
#include "platform/MessageSink.h"
#include "testing/RecordingMessageSink.h"

#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

const QString Title = QStringLiteral("KV5 Flash Upload Utility");

// Runs action with standard error redirected to a file and returns what was
// written to it.
QByteArray CaptureStderr(const std::function<void()>& action)
{
    QTemporaryFile file;
    // The text returned on failure matches no expected output, so the caller's comparison fails
    // and shows the reason.
    if (!file.open())
        return QByteArray("<cannot open temporary file>");
    // Text still buffered from earlier must go to the real standard error and not into the file.
    std::fflush(stderr);
    // Keeps the real target open under a second number; only this copy makes it possible to
    // restore descriptor 2 afterwards.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    action();
    // Flushed before the descriptor is switched back, or buffered output of the action would miss
    // the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The redirected writes moved the offset that both descriptors share, so reading has to start
    // over at 0.
    file.seek(0);
    return file.readAll();
}

class CountingSink : public platform::MessageSink {
public:
    void Show(const QString& caption, const QString& text) override { shown << caption + QLatin1Char('|') + text; }
    QStringList shown;
};

}  // namespace

class TestMessageSink : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void defaultTitle();
    void recorderKeepsMessagesWithTitle();
    void recorderTakesMessagesOffStderr();
    void recorderRestoresDefaultWhenDestroyed();
    void installedSinkAndRestore();
};

void TestMessageSink::cleanup()
{
    // A failed comparison leaves a test early; without this, the pointer to its local sink would
    // stay installed.
    platform::InstallMessageSink(nullptr);
}

void TestMessageSink::defaultTitle()
{
    QCOMPARE(platform::ApplicationTitle(), Title);
}

void TestMessageSink::recorderKeepsMessagesWithTitle()
{
    platform::RecordingMessageSink recorder;

    platform::ShowMessage(QStringLiteral("Upload complete"));
    platform::ShowMessage(QStringLiteral("Dock not found"));

    QCOMPARE(recorder.Messages(), (QStringList{QStringLiteral("Upload complete"), QStringLiteral("Dock not found")}));
    QCOMPARE(recorder.Captions(), (QStringList{Title, Title}));

    recorder.Clear();
    QVERIFY(recorder.Messages().isEmpty());
    QVERIFY(recorder.Captions().isEmpty());

    platform::ShowMessage(QStringLiteral("again"));
    QCOMPARE(recorder.Messages(), QStringList{QStringLiteral("again")});
}

void TestMessageSink::recorderTakesMessagesOffStderr()
{
    platform::RecordingMessageSink recorder;
    const QByteArray written = CaptureStderr([] { platform::ShowMessage(QStringLiteral("quiet")); });
    QCOMPARE(written, QByteArray());
    QCOMPARE(recorder.Messages(), QStringList{QStringLiteral("quiet")});
}

void TestMessageSink::recorderRestoresDefaultWhenDestroyed()
{
    // Created with new so that the test decides when it is destroyed, between the two messages.
    auto* recorder = new platform::RecordingMessageSink;
    platform::ShowMessage(QStringLiteral("recorded"));
    QCOMPARE(recorder->Messages(), QStringList{QStringLiteral("recorded")});
    delete recorder;

    // The default sink writes "<caption>: <text>" to standard error.
    const QByteArray written = CaptureStderr([] { platform::ShowMessage(QStringLiteral("after the recorder")); });
    QCOMPARE(written, QByteArray("KV5 Flash Upload Utility: after the recorder\n"));
}

void TestMessageSink::installedSinkAndRestore()
{
    CountingSink sink;
    platform::InstallMessageSink(&sink);
    platform::ShowMessage(QStringLiteral("one"));
    QCOMPARE(sink.shown, QStringList{Title + QStringLiteral("|one")});

    platform::InstallMessageSink(nullptr);
    const QByteArray written = CaptureStderr([] { platform::ShowMessage(QStringLiteral("two")); });
    QCOMPARE(written, QByteArray("KV5 Flash Upload Utility: two\n"));
    // Still one entry: the second message went to standard error only.
    QCOMPARE(sink.shown.size(), 1);
}

QTEST_GUILESS_MAIN(TestMessageSink)
#include "tst_message_sink.moc"
