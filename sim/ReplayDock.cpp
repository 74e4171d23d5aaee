/*
 * Turns one dock's recorded events into a list of steps and works through it with a single cursor.
 * The host's commands and data move the cursor, and a timer does so for the dock's own steps.
 * advance() waits for time, owed bytes or a link before it plays a step, while catchUp() plays
 * steps at once when the host is ahead. User data steps only raise an expected total, against
 * which arriving data is measured and hashed. The first difference goes to fail(), whose text in
 * m_mismatch stops the other paths. The constructor starts no timer, so the first command or data
 * sets things going.
 */
#include "sim/ReplayDock.h"

#include <QCryptographicHash>
#include <QJsonValue>

#include <algorithm>

namespace sim {

namespace {

constexpr int kPollMs = 20;

// Shows at most 24 bytes, with those outside 0x20 to 0x7e as dots: "STC" and the byte 0x01 read
// "STC.", and 30 bytes give 24 characters and three dots.
QString Printable(const QByteArray& bytes)
{
    QByteArray shown = bytes.left(24);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '.';
    return QString::fromLatin1(shown) + (bytes.size() > 24 ? QStringLiteral("...") : QString());
}

}  // namespace

ReplayDock::ReplayDock(const QList<session::Event>& events, bool redacted, DockProtocol& protocol, LinkControl control,
                       QObject* parent)
    : QObject(parent)
    , m_redacted(redacted)
    , m_protocol(protocol)
    , m_control(std::move(control))
{
    // Which of the recorded events the dock has to do again, and which the host
    // will: the rest (the host opening and closing, the file) only places them.
    bool open = false;
    // An Error or Closed event is the dock's doing only while the link is open and the host has
    // not begun to close. Opened, Close, Closed leaves no step; Opened, Closed leaves a DropAll.
    bool hostClosing = false;
    double previousT = events.isEmpty() ? 0 : events.first().t;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const session::Event& e = events.at(i);
        Step step;
        step.event = e;
        step.index = static_cast<int>(i) + 1;
        bool keep = true;
        switch (e.kind) {
        case session::Event::Kind::Block:
            step.type = e.out ? (e.data ? Step::Type::UserData : Step::Type::Command) : Step::Type::Send;
            break;
        case session::Event::Kind::Opened:
            open = true;
            hostClosing = false;
            keep = false;
            break;
        case session::Event::Kind::Close:
            hostClosing = true;
            keep = false;
            break;
        case session::Event::Kind::Error:
            // A channel that failed while the link was up: the dock ended it.
            step.type = Step::Type::Drop;
            keep = open && !hostClosing;
            break;
        case session::Event::Kind::Closed:
            step.type = Step::Type::DropAll;
            keep = open && !hostClosing;
            open = false;
            hostClosing = false;
            break;
        default:
            keep = false;
            break;
        }
        if (!keep)
            continue;
        // Skipped events do not move previousT, so their time falls to the next kept step: with
        // Opened first at 1.0 s, a block at 1.5 s gets a pause of 500 ms. Times that run backwards
        // give 0.
        step.pauseMs = std::max(0.0, (e.t - previousT) * 1000.0);
        previousT = e.t;
        m_steps << step;
    }

    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ReplayDock::advance);
    connect(&m_protocol, &DockProtocol::commandReceived, this, &ReplayDock::onCommand);
    connect(&m_protocol, &DockProtocol::dataReceived, this, &ReplayDock::onData);
    m_clock.start();
}

ReplayDock::~ReplayDock() = default;

bool ReplayDock::commandMatches(const QByteArray& recorded, const QByteArray& got) const
{
    const QByteArray code = session::CommandCode(recorded);
    if (code != session::CommandCode(got))
        return false;
    // The clock is set to the host's own time; a redacted configuration is not known.
    if (code == "STC" || (m_redacted && code == "WEE"))
        return recorded.size() == got.size();
    return recorded == got;
}

void ReplayDock::onCommand(const QByteArray& command)
{
    // The model behind the front end stays out of it: the replay answers.
    m_protocol.setReplyOnce(session::CommandCode(command).isEmpty() ? command : session::CommandCode(command),
                            Reply::silent());
    if (failed()) {
        m_control.reset(Channel::Control);
        m_control.reset(Channel::Data);
        return;
    }
    // Leaves the cursor on a Command or at the end, which the comparison below relies on.
    catchUp(false);
    if (failed())
        return;
    if (m_cursor >= m_steps.size()) {
        fail(nullptr, QStringLiteral("nothing more"), QStringLiteral("the command %1").arg(Printable(command)));
        return;
    }
    const Step& step = m_steps.at(m_cursor);
    if (!commandMatches(step.event.bytes, command)) {
        fail(&step, QStringLiteral("the command %1").arg(Printable(step.event.bytes)),
             QStringLiteral("the command %1").arg(Printable(command)));
        return;
    }
    ++m_cursor;
    // The pause before the dock's answer runs from the moment the command was matched here.
    m_lastStepAt = m_clock.elapsed();
    advance();
}

void ReplayDock::onData(Channel channel, qint64 /*total*/)
{
    if (channel != Channel::Data || failed())
        return;
    const qint64 total = m_protocol.received(Channel::Data).size();
    m_lastDataAt = m_clock.elapsed();
    m_dataTotal = total;
    // The surplus may belong to user data further on in the recording, so the steps up to it are
    // played first. What still exceeds the total after that is a mismatch.
    if (m_dataTotal > m_expectedTotal)
        catchUp(true);
    if (failed())
        return;
    if (m_dataTotal > m_expectedTotal) {
        const Step* at = m_cursor < m_steps.size() ? &m_steps.at(m_cursor) : nullptr;
        fail(at, at != nullptr ? at->event.Describe() : QStringLiteral("nothing (the recording ends here)"),
             QStringLiteral("%1 bytes of user data, %2 more than recorded")
                 .arg(m_dataTotal)
                 .arg(m_dataTotal - m_expectedTotal));
        return;
    }
    checkData();
    if (!failed())
        advance();
}

void ReplayDock::checkData()
{
    const QByteArray received = m_protocol.received(Channel::Data);
    for (Expected& piece : m_expected) {
        // With pieces of 100 and 50 bytes and 120 received, the first is hashed now and the second
        // waits until 150 are in.
        if (piece.checked || piece.start + piece.size > received.size())
            continue;
        piece.checked = true;
        if (piece.sha256.isEmpty())
            continue;
        const QByteArray got =
            QCryptographicHash::hash(received.mid(piece.start, piece.size), QCryptographicHash::Sha256).toHex();
        if (got != piece.sha256) {
            const Step& step = m_steps.at(piece.step);
            fail(&step,
                 QStringLiteral("%1 with SHA-256 %2").arg(step.event.Describe(), QString::fromLatin1(piece.sha256)),
                 QStringLiteral("other bytes, SHA-256 %1").arg(QString::fromLatin1(got)));
            return;
        }
    }
}

void ReplayDock::catchUp(bool untilData)
{
    // The host went ahead of the recorded pauses: what the dock sent before
    // this point goes now, and the user data ahead of the next command is expected.
    while (m_cursor < m_steps.size() && !failed()) {
        const Step& step = m_steps.at(m_cursor);
        if (step.type == Step::Type::Command)
            return;
        // Stops once the noted total covers what came in. With 500 bytes received, none expected,
        // and a Send and then 1024 bytes of user data ahead, the Send is played, the user data
        // raises the total to 1024 and the loop ends.
        if (untilData && m_dataTotal <= m_expectedTotal)
            return;
        play(step);
        ++m_cursor;
        m_lastStepAt = m_clock.elapsed();
    }
}

void ReplayDock::play(const Step& step)
{
    const session::Event& e = step.event;
    switch (step.type) {
    case Step::Type::Command:
        break;
    case Step::Type::UserData: {
        Expected piece;
        piece.start = m_expectedTotal;
        piece.size = e.size;
        piece.sha256 = e.sha256;
        // The callers move the cursor only after play(), so m_cursor is still this step;
        // checkData() uses it to name the event.
        piece.step = m_cursor;
        m_expected << piece;
        m_expectedTotal += e.size;
        break;
    }
    case Step::Type::Send:
        if (e.data)
            m_protocol.sendData(e.bytes);
        else
            m_protocol.sendControl(e.bytes);
        break;
    case Step::Type::Drop:
    case Step::Type::DropAll: {
        // What the host had sent by then and never arrived went with the link:
        // the pieces cut short are not checked, and later ones count from here.
        const qint64 received = m_protocol.received(Channel::Data).size();
        // If the host had sent 1000 bytes at this point of the recording and 900 arrived here, 100
        // are lost, and a later block recorded at 1500 waits for 1400.
        m_dropLoss = std::max<qint64>(0, e.sent - received);
        for (Expected& piece : m_expected)
            if (!piece.checked && piece.start + piece.size > received) {
                piece.checked = true;
                // Takes off only what never arrived. With 900 received, a piece from 0 to 1000
                // gives up 100 and keeps 900; one from 1000 to 1200 gives up its 200 and keeps 0,
                // which brings the total back to 900.
                m_expectedTotal -= piece.start + piece.size - std::max(piece.start, received);
                piece.size = std::max<qint64>(0, received - piece.start);
            }
        if (step.type == Step::Type::Drop) {
            const Channel channel = e.data ? Channel::Data : Channel::Control;
            m_control.reset(channel);
        } else {
            m_control.close(Channel::Data);
            m_control.close(Channel::Control);
        }
        break;
    }
    }
}

void ReplayDock::advance()
{
    while (!failed() && m_cursor < m_steps.size()) {
        const Step& step = m_steps.at(m_cursor);
        if (step.type == Step::Type::Command)
            return;
        if (step.type == Step::Type::UserData) {
            play(step);
            ++m_cursor;
            continue;
        }
        const qint64 now = m_clock.elapsed();
        // The recorded pause since the step before.
        const qint64 due = m_lastStepAt + (m_fast ? 0 : static_cast<qint64>(step.pauseMs));
        if (now < due) {
            // Long pauses are waited out in slices of at most a second, with the time worked out
            // again at each wake-up: 2500 ms becomes about 1000, 1000 and 500.
            m_timer.start(static_cast<int>(std::min<qint64>(due - now, 1000)));
            return;
        }
        // Inside a transfer: as much of it in as the host had sent then.
        const qint64 owed = std::min(m_expectedTotal, std::max<qint64>(0, step.event.sent - m_dropLoss));
        // The wait ends when the owed bytes are in or when none came for kDataIdleMs, so a host
        // that sends less than recorded does not hold the dock up for good.
        if (m_dataTotal < owed && now - m_lastDataAt < kDataIdleMs) {
            m_timer.start(kPollMs);
            return;
        }
        // A block for the host waits for the host's link.
        if (step.type == Step::Type::Send
            && !m_protocol.isConnected(step.event.data ? Channel::Data : Channel::Control)) {
            m_timer.start(kPollMs);
            return;
        }
        play(step);
        ++m_cursor;
        m_lastStepAt = m_clock.elapsed();
    }
    if (!failed() && m_cursor >= m_steps.size() && !m_doneSignalled) {
        // Later data can lead here again after the last step; the flag keeps done() to one
        // emission.
        m_doneSignalled = true;
        emit done();
    }
}

void ReplayDock::fail(const Step* at, const QString& expected, const QString& got)
{
    if (failed())
        return;
    const QString where = at != nullptr ? at->event.Where(at->index)
        : m_steps.isEmpty()
        ? QStringLiteral("the start of an empty recording")
        : QStringLiteral("the end of the recording, after %1,").arg(m_steps.last().event.Where(m_steps.last().index));
    // failed() tests this text, so it is set before the signal and the resets: whatever they call
    // back finds the replay already ended.
    m_mismatch = QStringLiteral("replay%1: at %2 expected %3, got %4; the link is closed")
                     .arg(m_name.isEmpty() ? QString() : QStringLiteral(" of ") + m_name, where, expected, got);
    m_timer.stop();
    emit mismatched(m_mismatch);
    m_control.reset(Channel::Data);
    m_control.reset(Channel::Control);
}

QJsonObject ReplayDock::report() const
{
    QJsonObject o{{QStringLiteral("steps"), steps()},
                  {QStringLiteral("played"), played()},
                  {QStringLiteral("finished"), finished()}};
    if (!m_name.isEmpty())
        o.insert(QStringLiteral("recordedDock"), m_name);
    if (failed())
        o.insert(QStringLiteral("mismatch"), m_mismatch);
    return o;
}

}  // namespace sim
