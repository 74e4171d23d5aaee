#pragma once

#include "dock/SessionRecording.h"
#include "sim/DockProtocol.h"
#include "sim/SimTypes.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace sim {

// A dock that answers as a recorded one did (dock/SessionRecording.h), driving
// the protocol core of a front end (DockSimulator over TCP, UsbDockSimulator
// over USB) in place of its dock model.
//
// The recording of one dock is played in order. Commands from the host are
// matched by code and payload (the clock payload of "STC" by its length only;
// in a redacted recording the configuration of "WEE" too); user data from the
// host by its amount, in order, and by its SHA-256 once a piece is complete.
// What the dock sent is given back with the recorded pauses between events
// (none with setFast()), and a block the dock sent during a transfer only once
// as many bytes of it have arrived as the host had sent then. Link drops the
// host saw (a reset channel, a link closed by the dock) are done again.
//
// When the host does something the recording does not have, the replay says
// where and what (mismatched(), mismatch()), ends the link and takes part in
// no more: every later command ends the link again.
class ReplayDock : public QObject {
    Q_OBJECT

public:
    // How the replay ends or resets the front end's connections.
    struct LinkControl {
        std::function<void(Channel)> reset;  // abortive (TCP: RST; USB: off the bus)
        std::function<void(Channel)> close;  // in good order (TCP: FIN)
    };

    // Events: those of one dock (session::Recording::EventsOf).
    ReplayDock(const QList<session::Event>& events, bool redacted, DockProtocol& protocol, LinkControl control,
               QObject* parent = nullptr);
    ~ReplayDock() override;

    void setName(const QString& name) { m_name = name; }
    // Without the recorded pauses.
    void setFast(bool fast) { m_fast = fast; }

    // Every event played.
    bool finished() const { return m_cursor >= m_steps.size() && !failed(); }
    bool failed() const { return !m_mismatch.isEmpty(); }
    // The one line that said where the host went another way (empty when it did not).
    QString mismatch() const { return m_mismatch; }
    // Steps played so far, of all.
    int played() const { return m_cursor; }
    int steps() const { return static_cast<int>(m_steps.size()); }
    QJsonObject report() const;

    // Data blocks still owed to a transfer let go after this long without data.
    static constexpr int kDataIdleMs = 300;

signals:
    void mismatched(const QString& line);
    void done();

private:
    struct Step {
        enum class Type { Command, UserData, Send, Drop, DropAll };
        Type type = Type::Command;
        session::Event event;
        int index = 0;  // 1-based, among the dock's events
        double pauseMs = 0;
    };
    struct Expected {
        qint64 start = 0;
        qint64 size = 0;
        QByteArray sha256;
        bool checked = false;
        int step = 0;
    };

    void onCommand(const QByteArray& command);
    void onData(Channel channel, qint64 total);
    // Plays what is due; returns when it waits for the host or for time.
    void advance();
    // Plays the dock's steps and takes note of the user data ahead of the next command.
    void catchUp(bool untilData);
    void play(const Step& step);
    void checkData();
    void fail(const Step* at, const QString& expected, const QString& got);
    bool commandMatches(const QByteArray& recorded, const QByteArray& got) const;

    QList<Step> m_steps;
    int m_cursor = 0;
    bool m_redacted = false;
    bool m_fast = false;
    QString m_name;
    DockProtocol& m_protocol;
    LinkControl m_control;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastStepAt = 0;  // ms on m_clock
    qint64 m_lastDataAt = 0;
    qint64 m_dataTotal = 0;  // user data received from the host
    qint64 m_expectedTotal = 0;
    qint64 m_dropLoss = 0;  // bytes the host sent that a drop lost (recorded offsets ahead of received ones)
    QList<Expected> m_expected;
    QString m_mismatch;
    bool m_doneSignalled = false;
};

}  // namespace sim
