/*
 * Turns the events and results of dock jobs into text for one of four outputs: JSON lines, plain
 * lines, progress bars or a table. The Make functions at the end choose the class; after that
 * Post() takes each event and Summary() the results of the run. An output holds its own mutex
 * while it writes or changes what it keeps, so events may come from several threads without mixing
 * their lines. The plain and terminal outputs escape control characters in an event before they
 * use it, while the JSON output escapes the finished line. The bars and the table share a base
 * class that erases and redraws a block of lines and relies on knowing how many lines it drew
 * last.
 */
#include "cli/Output.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kv5cli {

namespace {

QByteArray Utf8Line(const QString& text)
{
    return text.toUtf8() + '\n';
}

QString ProgressText(const Event& e)
{
    // Integer division rounds down, so 999 of 1000 bytes is 99 and 100 appears only when the bytes
    // reach the total. A total of 0 gives 0 instead of a division by zero.
    const int percent = e.total > 0 ? int(e.bytes * 100 / e.total) : 0;
    QString text = QStringLiteral("%1 %2% (%3 of %4 bytes")
                       .arg(e.text.isEmpty() ? e.stage : e.text)
                       .arg(percent, 3)
                       .arg(Grouped(e.bytes), Grouped(e.total));
    if (e.rate > 0)
        text += QStringLiteral(", ") + RateText(e.rate);
    // A negative remaining time means that no estimate exists. The parenthesis opened in the first
    // piece of text is closed by the return below, whichever parts were added.
    if (e.remaining >= 0 && e.bytes < e.total)
        text += QStringLiteral(", about %1 s left").arg(std::lround(e.remaining));
    return text + QLatin1Char(')');
}

// The event with every text it carries escaped for printing.
Event Printable(const Event& e)
{
    // The data of an event is copied unescaped. That is enough for the outputs that call this,
    // because they print the text fields and leave data alone.
    Event p = e;
    p.dock = EscapeControls(e.dock);
    p.stage = EscapeControls(e.stage);
    p.text = EscapeControls(e.text);
    p.detail = EscapeControls(e.detail);
    return p;
}

QString WithDetail(const QString& text, const QString& detail)
{
    return detail.isEmpty() ? text : text + QStringLiteral(" (") + detail + QLatin1Char(')');
}

// "attempt 1 failed: Connection with dock failed! (...); attempt 2 in 5 s"
QString AttemptText(const Event& e)
{
    return QStringLiteral("attempt %1 failed: %2; attempt %3 in %4 s")
        .arg(e.attempt)
        .arg(WithDetail(e.text, e.detail))
        .arg(e.attempt + 1)
        .arg(e.retryIn);
}

QString SummaryLine(const JobResult& r)
{
    // Results reach Summary() without passing through Printable(), so their texts are escaped
    // here.
    return QStringLiteral("  %1  %2 (%3)  %4")
        .arg(EscapeControls(r.dock), ExitCodeName(r.code))
        .arg(static_cast<int>(r.code))
        .arg(WithDetail(EscapeControls(r.text), EscapeControls(r.detail)));
}

// --- JSON lines ----------------------------------------------------------------

// QJsonDocument escapes the C0 controls but writes DEL and the C1 controls
// (U+0080..U+009F, bytes C2 80..C2 9F in UTF-8) as they are; a line piped to
// a terminal must not carry them either. They occur only inside strings.
QByteArray SafeLine(const QByteArray& json)
{
    QByteArray line;
    line.reserve(json.size() + 1);
    for (qsizetype i = 0; i < json.size(); ++i) {
        const int byte = static_cast<unsigned char>(json.at(i));
        // Looks one byte ahead; 0 at the end of the text fails the range test below, so a last
        // byte is copied as it is.
        const int next = i + 1 < json.size() ? static_cast<unsigned char>(json.at(i + 1)) : 0;
        if (byte == 0x7f) {
            // Inside a JSON string the six characters of this escape stand for the same character,
            // so a reader of the line gets the original text back.
            line += "\\u007f";
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            line += "\\u00" + QByteArray::number(next, 16);
            // The second byte is part of the escape already written and must not be copied too.
            ++i;
        } else {
            line += char(byte);
        }
    }
    return line + '\n';
}

QByteArray JsonLine(const QJsonObject& o)
{
    return SafeLine(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A string as QJsonDocument writes it, quotes included. Each thread keeps
// what it wrote (a dock's name and its stages: a handful of strings).
QByteArray JsonString(const QString& text)
{
    // One cache per thread needs no lock. Entries are not removed while the thread lives, so pass
    // only strings from a small set, not free text such as messages.
    thread_local QHash<QString, QByteArray> written;
    auto it = written.constFind(text);
    if (it == written.constEnd()) {
        // QJsonDocument takes an array or an object, not a bare string. The text is wrapped in an
        // array and the two brackets are cut off again: ["A1"] becomes "A1" with its quotes.
        const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        it = written.insert(text, array.mid(1, array.size() - 2));
    }
    return *it;
}

// A number as QJsonDocument writes it: whole numbers without a fraction or
// an exponent, others in their shortest form.
QByteArray JsonNumber(double value)
{
    // The limit is 2 to the power of 53, below which a double holds every whole number exactly.
    // The tests come before the cast because casting an infinite or too large double to qint64 is
    // undefined.
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9007199254740992.0)
        return QByteArray::number(static_cast<qint64>(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// The line of a progress event, the bytes JsonLine() would write for it
// (its keys in the same order), made without a JSON object: a thousand docks
// tell some four thousand progress events a second.
QByteArray ProgressLine(const Event& e)
{
    QByteArray json;
    json.reserve(160);
    // QJsonObject keeps its keys sorted, which is why they stand here in alphabetical order. A new
    // key must go to its sorted place, or the line would differ from the one JsonLine() makes.
    json += "{\"bytes\":" + JsonNumber(double(e.bytes));
    if (!e.dock.isEmpty())
        json += ",\"dock\":" + JsonString(e.dock);
    json += ",\"event\":\"progress\",\"rate\":" + JsonNumber(std::round(e.rate));
    json += ",\"remaining\":";
    // An unknown time becomes null, not a negative number. Otherwise it is rounded to tenths:
    // 12.34 becomes 123.4, then 123, then 12.3.
    json += e.remaining < 0 ? QByteArray("null") : JsonNumber(std::round(e.remaining * 10) / 10);
    json += ",\"stage\":" + JsonString(e.stage) + ",\"total\":" + JsonNumber(double(e.total)) + '}';
    return SafeLine(json);
}

// Writes each event and the summary as one JSON object on a line of its own, all to a single
// writer. Lines are built before the lock is taken, so threads wait for each other only while one
// is being written.
class JsonOutput final : public Output {
public:
    explicit JsonOutput(Writer out)
        : FOut(std::move(out))
    { }

    void Post(const Event& e) override
    {
        // Progress takes the short way without a QJsonObject and leaves out the event's text; the
        // stage name identifies it.
        if (e.kind == Event::Kind::Progress) {
            WriteLine(ProgressLine(e));
            return;
        }
        QJsonObject o;
        // An event without a dock has no "dock" key at all, rather than an empty one.
        if (!e.dock.isEmpty())
            o.insert(QStringLiteral("dock"), e.dock);
        switch (e.kind) {
        case Event::Kind::Connected:
            o.insert(QStringLiteral("event"), QStringLiteral("connected"));
            break;
        case Event::Kind::Stage:
            o.insert(QStringLiteral("event"), QStringLiteral("stage"));
            o.insert(QStringLiteral("stage"), e.stage);
            o.insert(QStringLiteral("text"), e.text);
            break;
        case Event::Kind::Progress:  // written above, by ProgressLine()
            break;
        case Event::Kind::Message:
            o.insert(QStringLiteral("event"), QStringLiteral("message"));
            o.insert(QStringLiteral("text"), e.text);
            if (!e.detail.isEmpty())
                o.insert(QStringLiteral("detail"), e.detail);
            break;
        case Event::Kind::Info:
            o.insert(QStringLiteral("event"), QStringLiteral("info"));
            o.insert(QStringLiteral("text"), e.text);
            // The data goes beside the fixed keys, not into an object of its own. insert()
            // replaces the value of a key that exists, so data needs names other than those set
            // above. The same holds for a result.
            for (auto it = e.data.begin(); it != e.data.end(); ++it)
                o.insert(it.key(), it.value());
            break;
        case Event::Kind::Attempt:
            o.insert(QStringLiteral("event"), QStringLiteral("attempt"));
            o.insert(QStringLiteral("attempt"), e.attempt);
            o.insert(QStringLiteral("result"), ExitCodeName(e.code));
            o.insert(QStringLiteral("exit"), static_cast<int>(e.code));
            o.insert(QStringLiteral("text"), e.text);
            if (!e.detail.isEmpty())
                o.insert(QStringLiteral("detail"), e.detail);
            o.insert(QStringLiteral("retryIn"), e.retryIn);
            break;
        case Event::Kind::Result:
            o.insert(QStringLiteral("event"), QStringLiteral("result"));
            o.insert(QStringLiteral("result"), ExitCodeName(e.code));
            o.insert(QStringLiteral("exit"), static_cast<int>(e.code));
            o.insert(QStringLiteral("text"), e.text);
            if (!e.detail.isEmpty())
                o.insert(QStringLiteral("detail"), e.detail);
            for (auto it = e.data.begin(); it != e.data.end(); ++it)
                o.insert(it.key(), it.value());
            break;
        }
        Write(o);
    }

    void Summary(const QList<JobResult>& results, ExitCode overall) override
    {
        // Holds just name and outcome for each dock, in the order of the results; the text and
        // detail of a job are in its result event.
        QJsonArray docks;
        for (const JobResult& r : results)
            docks.append(QJsonObject{{QStringLiteral("dock"), r.dock},
                                     {QStringLiteral("result"), ExitCodeName(r.code)},
                                     {QStringLiteral("exit"), static_cast<int>(r.code)}});
        Write(QJsonObject{{QStringLiteral("event"), QStringLiteral("summary")},
                          {QStringLiteral("result"), ExitCodeName(overall)},
                          {QStringLiteral("exit"), static_cast<int>(overall)},
                          {QStringLiteral("docks"), docks}});
    }

private:
    void Write(const QJsonObject& o) { WriteLine(JsonLine(o)); }
    void WriteLine(const QByteArray& line)
    {
        const std::lock_guard<std::mutex> lock(FLock);
        FOut(line);
    }

    std::mutex FLock;
    Writer FOut;
};

// --- plain lines ---------------------------------------------------------------

class PlainOutput final : public Output {
public:
    PlainOutput(Writer out, Writer err)
        : FOut(std::move(out))
        , FErr(std::move(err))
    { }

    void Post(const Event& event) override
    {
        // Works on an escaped copy made before the lock is taken. As the dock name is escaped too,
        // it can also serve in the key for the tenths below.
        const Event e = Printable(event);
        const std::lock_guard<std::mutex> lock(FLock);
        const QString prefix = e.dock.isEmpty() ? QString() : e.dock + QStringLiteral(": ");
        switch (e.kind) {
        case Event::Kind::Connected:
            FOut(Utf8Line(prefix + QStringLiteral("connected")));
            break;
        case Event::Kind::Stage:
            FOut(Utf8Line(prefix + e.text));
            break;
        case Event::Kind::Progress: {
            // One line per tenth of each stage, and the last one.
            const int tenth = e.total > 0 ? int(e.bytes * 10 / e.total) : 0;
            // The stage is part of the key, so each stage of a dock counts its tenths from the
            // start.
            const QString key = e.dock + QLatin1Char('|') + e.stage;
            const auto last = FTenths.constFind(key);
            // With a total of 1000, byte 0 prints a line, 99 is still tenth 0 and prints nothing,
            // 100 prints again and 1000 is tenth 10. A jump from 350 to 700 prints one line, not
            // one for each tenth passed.
            if (last != FTenths.constEnd() && *last >= tenth)
                return;
            FTenths.insert(key, tenth);
            FOut(Utf8Line(prefix + ProgressText(e)));
            break;
        }
        case Event::Kind::Message:
            FErr(Utf8Line(prefix + WithDetail(e.text, e.detail)));
            break;
        case Event::Kind::Info:
            FOut(Utf8Line(prefix + e.text));
            break;
        case Event::Kind::Attempt:
            FErr(Utf8Line(prefix + AttemptText(e)));
            break;
        case Event::Kind::Result:
            (e.code == ExitCode::Done ? FOut : FErr)(Utf8Line(prefix + WithDetail(e.text, e.detail)));
            break;
        }
    }

    void Summary(const QList<JobResult>& results, ExitCode overall) override
    {
        // With a single dock its result line has already said everything the summary would.
        if (results.size() < 2)
            return;
        const std::lock_guard<std::mutex> lock(FLock);
        QString text = QStringLiteral("Summary: %1\n").arg(ExitCodeName(overall));
        for (const JobResult& r : results)
            text += SummaryLine(r) + QLatin1Char('\n');
        // The whole summary goes out in one write under the lock, so no event line can land
        // between its lines.
        FOut(text.toUtf8());
    }

private:
    std::mutex FLock;
    Writer FOut;
    Writer FErr;
    // The last tenth printed, by dock and stage.
    QHash<QString, int> FTenths;
};

// --- terminal: lines kept at the bottom and redrawn in place -------------------------

// The bars and the table: a block of lines at the bottom of the terminal,
// redrawn in place; other lines go above it.
class InPlaceOutput : public Output {
protected:
    // The members below expect FLock to be held and do not take it themselves. Post() and
    // Summary() of the derived classes lock it once; std::mutex is not recursive, so locking again
    // in a helper would deadlock.
    InPlaceOutput(Writer out, Writer err, int width)
        : FOut(std::move(out))
        , FErr(std::move(err))
        , FWidth(std::max(40, width))
    {
        FSinceDraw.start();
    }

    // The block as it stands now, a line each; FLock is held.
    virtual QStringList Lines() const = 0;

    void Erase()
    {
        // The cursor rests at the start of the line below the block. With three lines drawn, this
        // moves it up three rows and clears from there to the end of the screen. With none drawn
        // nothing is sent, which leaves earlier output alone.
        if (FDrawn > 0)
            FOut(QStringLiteral("\r\x1b[%1A\x1b[J").arg(FDrawn).toLatin1());
        FDrawn = 0;
    }

    void Draw()
    {
        Erase();
        const QStringList lines = Lines();
        QString block;
        // Each line must take exactly one row. One that wrapped would take two, and the next
        // Erase() would move up too few rows and leave remains of the old block.
        for (const QString& line : lines)
            block += line.left(FWidth - 1) + QLatin1Char('\n');
        FOut(block.toUtf8());
        FDrawn = int(lines.size());
        // Every redraw restarts the clock, also one caused by a line above the block, so the
        // limits on redrawing count from the latest of them.
        FSinceDraw.restart();
    }

    // A line above the block: the block is taken away, the line written, the block drawn again.
    void Above(const Writer& stream, const QString& text)
    {
        Erase();
        stream(Utf8Line(text));
        Draw();
    }

    // The summary goes below the block, which keeps its last state.
    void Below(const QString& text)
    {
        // Forgetting the drawn lines makes the block permanent: a later Erase() finds nothing to
        // remove and cannot wipe the block or the summary.
        FDrawn = 0;
        FOut(text.toUtf8());
    }

    std::mutex FLock;
    Writer FOut;
    Writer FErr;
    int FWidth;
    // How many lines of the block stand directly above the cursor; 0 when there is no block to
    // erase.
    int FDrawn = 0;
    QElapsedTimer FSinceDraw;
};

// --- terminal: progress bars -------------------------------------------------------

class TerminalOutput final : public InPlaceOutput {
public:
    TerminalOutput(Writer out, Writer err, const QStringList& docks, int width)
        : InPlaceOutput(std::move(out), std::move(err), width)
    {
        // Kept and drawn escaped; events are looked up by their escaped dock.
        for (const QString& dock : docks) {
            FDocks << EscapeControls(dock);
            // The hash finds a bar by name, while the list keeps the order in which the docks were
            // given and are drawn.
            FBars.insert(FDocks.last(), Bar{});
        }
    }

    void Post(const Event& event) override
    {
        const Event e = Printable(event);
        const std::lock_guard<std::mutex> lock(FLock);
        // Must come before the operator[] below, which would add a bar for an unknown name. Such
        // an event is printed above the block with no bar changed.
        if (e.dock.isEmpty() || !FBars.contains(e.dock)) {
            Above(e.kind == Event::Kind::Message ? FErr : FOut, WithDetail(e.text, e.detail));
            return;
        }
        Bar& bar = FBars[e.dock];
        const QString prefix = e.dock + QStringLiteral(": ");
        switch (e.kind) {
        case Event::Kind::Connected:
            bar.caption = QStringLiteral("connected");
            Draw();
            break;
        case Event::Kind::Stage:
            bar.caption = e.text;
            // A total of 0 makes BarLine() show the caption alone until the first progress of the
            // new stage.
            bar.bytes = bar.total = 0;
            bar.rate = 0;
            bar.remaining = -1;
            Draw();
            break;
        case Event::Kind::Progress: {
            // Read before the total is overwritten below. It lets the first progress of a stage
            // appear at once, even if the last redraw was less than 100 ms ago.
            const bool first = bar.total == 0;
            bar.caption = e.text.isEmpty() ? bar.caption : e.text;
            bar.bytes = e.bytes;
            bar.total = e.total;
            bar.rate = e.rate;
            bar.remaining = e.remaining;
            // Redraw at most ten times a second, but always at the end of a stage.
            if (first || FSinceDraw.elapsed() >= 100 || e.bytes >= e.total)
                Draw();
            break;
        }
        case Event::Kind::Message:
            Above(FErr, prefix + WithDetail(e.text, e.detail));
            break;
        case Event::Kind::Info:
            Above(FOut, prefix + e.text);
            break;
        case Event::Kind::Attempt:
            // The bar is changed before Above() is called, since that redraws the block from the
            // bars as they are then. The result below follows the same order.
            bar.caption = QStringLiteral("attempt %1 in %2 s").arg(e.attempt + 1).arg(e.retryIn);
            bar.bytes = bar.total = 0;
            Above(FErr, prefix + AttemptText(e));
            break;
        case Event::Kind::Result:
            bar.caption = ExitCodeName(e.code) + QStringLiteral(": ") + e.text;
            // Makes BarLine() show the outcome in place of the bar, although bytes and total keep
            // their last values.
            bar.finished = true;
            Above(e.code == ExitCode::Done ? FOut : FErr, prefix + WithDetail(e.text, e.detail));
            break;
        }
    }

    void Summary(const QList<JobResult>& results, ExitCode overall) override
    {
        const std::lock_guard<std::mutex> lock(FLock);
        if (results.size() < 2)
            return;
        QString text = QStringLiteral("Summary: %1\n").arg(ExitCodeName(overall));
        for (const JobResult& r : results)
            text += SummaryLine(r) + QLatin1Char('\n');
        Below(text);
    }

private:
    struct Bar {
        QString caption = QStringLiteral("connecting");
        qint64 bytes = 0;
        qint64 total = 0;
        double rate = 0;
        double remaining = -1;
        bool finished = false;
    };

    QString BarLine(const QString& dock, const Bar& bar) const
    {
        if (bar.finished || bar.total == 0)
            return (dock.leftJustified(18) + QLatin1Char(' ') + bar.caption).left(FWidth - 1);
        // The last argument cuts a caption longer than 16 characters, so the bars start in the
        // same column. A dock name is padded to 18 but not cut.
        QString line =
            dock.leftJustified(18) + QLatin1Char(' ') + bar.caption.leftJustified(16, QLatin1Char(' '), true);
        if (bar.total > 0) {
            const int cells = 24;
            // 512 of 2048 bytes fill 512 * 24 / 2048 = 6 cells and leave 18 dots, followed by 25%.
            const int filled = int(bar.bytes * cells / bar.total);
            line += QStringLiteral(" [") + QString(filled, QLatin1Char('#')) + QString(cells - filled, QLatin1Char('.'))
                + QStringLiteral("] ") + QStringLiteral("%1%").arg(int(bar.bytes * 100 / bar.total), 3);
            if (bar.rate > 0)
                line += QLatin1Char(' ') + RateText(bar.rate);
            if (bar.remaining >= 0 && bar.bytes < bar.total)
                line += QStringLiteral(" %1 s left").arg(std::lround(bar.remaining));
        }
        return line.left(FWidth - 1);
    }

    QStringList Lines() const override
    {
        QStringList lines;
        for (const QString& dock : FDocks)
            lines << BarLine(dock, FBars.value(dock));
        return lines;
    }

    QStringList FDocks;
    QHash<QString, Bar> FBars;
};

// --- terminal: one live table for many docks ------------------------------------------

// A line per dock (stage, percent, rate, result) under a line of counts,
// redrawn in place at most five times a second. When the terminal is too
// short for every dock, the running ones come first, then those that failed,
// those still waiting and those done, and a last line says how many more.
class TableOutput final : public InPlaceOutput {
public:
    TableOutput(Writer out, Writer err, const QStringList& docks, int width, int height)
        : InPlaceOutput(std::move(out), std::move(err), width)
        , FHeight(std::max(6, height))
    {
        for (const QString& dock : docks) {
            FOrder << EscapeControls(dock);
            FRows.insert(FOrder.last(), Row{});
        }
    }

    void Post(const Event& event) override
    {
        const Event e = Printable(event);
        const std::lock_guard<std::mutex> lock(FLock);
        if (e.dock.isEmpty() || !FRows.contains(e.dock)) {
            Above(e.kind == Event::Kind::Message ? FErr : FOut, WithDetail(e.text, e.detail));
            return;
        }
        Row& row = FRows[e.dock];
        const QString prefix = e.dock + QStringLiteral(": ");
        // Set for a failure, which is drawn without waiting for the interval. Other changes are
        // kept in the row and appear with the next redraw.
        bool now = false;
        switch (e.kind) {
        case Event::Kind::Connected:
            row.state = Row::State::Running;
            row.stage = QStringLiteral("connected");
            break;
        case Event::Kind::Stage:
            row.state = Row::State::Running;
            row.stage = e.stage;
            // -1 leaves the percent column blank, because a stage that has just begun has no
            // progress to show.
            row.percent = -1;
            row.rate = 0;
            break;
        case Event::Kind::Progress:
            row.state = Row::State::Running;
            row.stage = e.stage;
            row.percent = e.total > 0 ? int(e.bytes * 100 / e.total) : 0;
            row.rate = e.rate;
            break;
        case Event::Kind::Message:
            Above(FErr, prefix + WithDetail(e.text, e.detail));
            return;
        case Event::Kind::Info:
            Above(FOut, prefix + e.text);
            return;
        case Event::Kind::Attempt:
            row.state = Row::State::Running;
            row.stage = QStringLiteral("retry");
            row.percent = -1;
            row.rate = 0;
            row.result = QStringLiteral("attempt %1 in %2 s").arg(e.attempt + 1).arg(e.retryIn);
            Above(FErr, prefix + AttemptText(e));
            return;
        case Event::Kind::Result:
            row.state = e.code == ExitCode::Done ? Row::State::Done : Row::State::Failed;
            row.percent = -1;
            row.rate = 0;
            row.result = ExitCodeName(e.code) + QStringLiteral(": ") + WithDetail(e.text, e.detail);
            now = row.state == Row::State::Failed;
            break;
        }
        if (now || FSinceDraw.elapsed() >= 200)
            Draw();
    }

    void Summary(const QList<JobResult>& results, ExitCode overall) override
    {
        const std::lock_guard<std::mutex> lock(FLock);
        // Brings in the changes that were held back by the interval, such as the last docks to
        // finish, before the block becomes permanent.
        Draw();
        QString text = QStringLiteral("Summary: %1\n").arg(ExitCodeName(overall));
        // Only docks that are not done get a line of their own; the others appear just in the
        // count at the end, which keeps the summary short for many docks.
        for (const JobResult& r : results)
            if (r.code != ExitCode::Done)
                text += SummaryLine(r) + QLatin1Char('\n');
        qsizetype done = 0;
        for (const JobResult& r : results)
            done += r.code == ExitCode::Done ? 1 : 0;
        text += QStringLiteral("  %1 of %2 dock(s) done\n").arg(done).arg(results.size());
        Below(text);
    }

private:
    struct Row {
        // The values index the four lists in Lines(), so a new state needs a larger array there
        // and a place in its order of display.
        enum class State { Waiting, Running, Failed, Done };
        State state = State::Waiting;
        QString stage = QStringLiteral("waiting");
        int percent = -1;
        double rate = 0;
        QString result;
    };

    QString Line(const QString& dock, const Row& row) const
    {
        const QString percent = row.percent >= 0 ? QStringLiteral("%1%").arg(row.percent) : QString();
        const QString rate = row.rate > 0 ? RateText(row.rate) : QString();
        // Short values are padded to fixed widths, so the result starts in the same column in each
        // row: 22, 10, 4 and 12 characters plus the spaces between make 53. The widths fit "100%"
        // and "1023.9 KiB/s". A longer value is not cut and pushes the rest to the right.
        QString line = dock.leftJustified(22) + QLatin1Char(' ') + row.stage.leftJustified(10) + QLatin1Char(' ')
            + percent.rightJustified(4) + QLatin1Char(' ') + rate.rightJustified(12) + QStringLiteral("  ")
            + row.result;
        return line.left(FWidth - 1);
    }

    QStringList Lines() const override
    {
        QList<QString> byState[4];
        for (const QString& dock : FOrder)
            byState[int(FRows.value(dock).state)] << dock;
        const auto& waiting = byState[int(Row::State::Waiting)];
        const auto& running = byState[int(Row::State::Running)];
        const auto& failed = byState[int(Row::State::Failed)];
        const auto& done = byState[int(Row::State::Done)];
        QStringList lines{QStringLiteral("%1 docks: %2 running, %3 waiting, %4 done, %5 not done")
                              .arg(FOrder.size())
                              .arg(running.size())
                              .arg(waiting.size())
                              .arg(done.size())
                              .arg(failed.size())};
        // Keeps the block shorter than the screen, since the cursor cannot move up to lines that
        // have scrolled away. With 24 rows, room is 21: the counts and 21 docks take 22 rows, and
        // the cursor stands on the 23rd.
        const qsizetype room = FHeight - 3;
        QStringList shown;
        if (FOrder.size() <= room) {
            shown = FOrder;
        } else {
            for (const auto* list : {&running, &failed, &waiting, &done})
                for (const QString& dock : *list)
                    if (shown.size() < room - 1)
                        shown << dock;
        }
        for (const QString& dock : shown)
            lines << Line(dock, FRows.value(dock));
        if (shown.size() < FOrder.size())
            lines << QStringLiteral("... and %1 more").arg(FOrder.size() - shown.size());
        return lines;
    }

    int FHeight;
    QStringList FOrder;
    QHash<QString, Row> FRows;
};

}  // namespace

// Replaces the control characters by visible escapes, so that text from elsewhere can neither
// break a line nor send a command to the terminal. A backslash in the text stays as it is, so the
// result is for reading, not for converting back. Escaping twice changes nothing more, as no
// control character is left after the first time.
QString EscapeControls(const QString& text)
{
    auto escaped = [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    // Most texts need no change and are returned without building a new string.
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return escaped(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!escaped(u))
            out += c;
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString CsvField(const QString& text)
{
    // Line breaks are escaped first, so a field stays on one line and needs no quotes on their
    // account.
    QString field = EscapeControls(text);
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) || field.startsWith(QLatin1Char(' '))
        || field.endsWith(QLatin1Char(' ')))
        field = QLatin1Char('"') + field.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return field;
}

// Uses steps of 1024 with one decimal: 1536 gives 1.5 KiB/s and 1048576 gives 1.0 MiB/s. Below
// 1024 the rate is rounded to whole bytes.
QString RateText(double bytesPerSecond)
{
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024.0 * 1024.0), 0, 'f', 1);
    if (bytesPerSecond >= 1024.0)
        return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 B/s").arg(std::lround(bytesPerSecond));
}

std::unique_ptr<Output> MakeJsonOutput(Writer out)
{
    return std::make_unique<JsonOutput>(std::move(out));
}

std::unique_ptr<Output> MakePlainOutput(Writer out, Writer err)
{
    return std::make_unique<PlainOutput>(std::move(out), std::move(err));
}

std::unique_ptr<Output> MakeTerminalOutput(Writer out, Writer err, const QStringList& docks, int width, int height)
{
    // Bars draw a line for every dock whatever the height, so above MostBars the table takes over,
    // which limits itself to the height given.
    if (docks.size() > MostBars)
        return std::make_unique<TableOutput>(std::move(out), std::move(err), docks, width, height);
    return std::make_unique<TerminalOutput>(std::move(out), std::move(err), docks, width);
}

}  // namespace kv5cli
