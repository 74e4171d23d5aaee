/*
 * Turns a session recording into memory and back, as JSON lines. Parse cuts the text into lines,
 * takes the first non-blank one as the header and passes each later one to ParseEvent, and the
 * first bad line ends the whole read. HeaderLine and EventLine go the other way, one object per
 * call, so a writer must put the header out before any event. Both directions share the key
 * strings and the table of event names, which keeps what is written readable. The remaining
 * functions pick events by dock or word them for messages.
 */
#include "dock/SessionRecording.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace session {

namespace {

// Several keys serve more than one kind of line: "version" is the format version in the header and
// the firmware's in its event, "bytes" a summarised block's size or the firmware file's, and
// "link" belongs to blocks and errors alike. Changing a string changes reader and writer together,
// but recordings already on disk then no longer match.
const QString KeyT = QStringLiteral("t");
const QString KeyDock = QStringLiteral("dock");
const QString KeyDir = QStringLiteral("dir");
const QString KeyLink = QStringLiteral("link");
const QString KeyPipe = QStringLiteral("pipe");
const QString KeyData = QStringLiteral("data");
const QString KeyBytes = QStringLiteral("bytes");
const QString KeySha = QStringLiteral("sha256");
const QString KeyOffset = QStringLiteral("offset");
const QString KeyPart = QStringLiteral("part");
const QString KeySent = QStringLiteral("sent");
const QString KeyRedacted = QStringLiteral("redacted");
const QString KeyEvent = QStringLiteral("event");
const QString KeyCode = QStringLiteral("code");
const QString KeyText = QStringLiteral("text");
const QString KeyTransport = QStringLiteral("transport");
const QString KeyVersion = QStringLiteral("version");
const QString KeyDate = QStringLiteral("date");

// Pairs a kind with its "event" name. ParseEvent searches by name, EventLine by kind.
struct KindName {
    Event::Kind kind;
    const char* name;
};
// Block is absent on purpose: a block is told by its "dir" key and has no "event" name. A new kind
// of link or run event needs a row here, or EventLine writes it without a name and ParseEvent then
// refuses the line.
constexpr KindName KindNames[] = {
    {Event::Kind::Dock, "dock"},     {Event::Kind::Firmware, "firmware"}, {Event::Kind::Open, "open"},
    {Event::Kind::Opened, "opened"}, {Event::Kind::Close, "close"},       {Event::Kind::Closed, "closed"},
    {Event::Kind::Error, "error"},
};

// Needed because QByteArray::fromHex skips characters that are not hex digits instead of failing,
// so a damaged block would come out shorter without notice. An empty string passes and stands for
// an empty block.
bool IsHex(const QString& Text)
{
    if (Text.size() % 2 != 0)
        return false;
    for (const QChar C : Text)
        if (!((C >= QLatin1Char('0') && C <= QLatin1Char('9')) || (C >= QLatin1Char('a') && C <= QLatin1Char('f'))
              || (C >= QLatin1Char('A') && C <= QLatin1Char('F'))))
            return false;
    return true;
}

// A whole, non-negative number that fits in qint64 (JSON numbers are doubles).
bool Count(const QJsonValue& Value, qint64* Out)
{
    // A missing key gives an undefined value, which is not a double either, so absence and a wrong
    // type both fail here. Out is then left untouched.
    if (!Value.isDouble())
        return false;
    const double D = Value.toDouble();
    // Written as a negated range so that NaN fails too. The limit lies just under 2^53 (about
    // 9.007e15), up to which a double holds every whole number exactly, so the cast loses nothing.
    if (!(D >= 0 && D <= 9.0e15) || std::floor(D) != D)
        return false;
    *Out = static_cast<qint64>(D);
    return true;
}

// Checks the time and dock common to all events, then branches on "dir". On failure it returns
// nullopt with the reason in Why, which must not be null; Parse adds the line number.
std::optional<Event> ParseEvent(const QJsonObject& O, int Line, QString* Why)
{
    Event E;
    E.line = Line;
    const QJsonValue T = O.value(KeyT);
    // Seconds since the start: not negative, and within a run's length (30 years).
    if (!T.isDouble() || !(T.toDouble() >= 0) || !(T.toDouble() <= 1e9)) {
        *Why = QStringLiteral("no time \"t\" (seconds since the start, 0 to 1e9)");
        return std::nullopt;
    }
    E.t = T.toDouble();
    E.dock = O.value(KeyDock).toString();
    if (E.dock.isEmpty()) {
        *Why = QStringLiteral("no \"dock\"");
        return std::nullopt;
    }
    // The mere presence of "dir" makes the line a block; an "event" key beside it is not looked
    // at.
    if (O.contains(KeyDir)) {
        E.kind = Event::Kind::Block;
        const QString Dir = O.value(KeyDir).toString();
        const QString Link = O.value(KeyLink).toString();
        if (Dir != QLatin1String("out") && Dir != QLatin1String("in")) {
            *Why = QStringLiteral("\"dir\" is neither \"out\" nor \"in\"");
            return std::nullopt;
        }
        if (Link != QLatin1String("control") && Link != QLatin1String("data")) {
            *Why = QStringLiteral("\"link\" is neither \"control\" nor \"data\"");
            return std::nullopt;
        }
        E.out = Dir == QLatin1String("out");
        E.data = Link == QLatin1String("data");
        // -1 marks a block without a pipe, matching EventLine, which leaves the key out for
        // negative values.
        E.pipe = O.value(KeyPipe).toInt(-1);
        E.redacted = O.value(KeyRedacted).toBool();
        qint64 N = 0;
        // May be absent, leaving 0, but a value that is present and not a count fails the line.
        if (O.contains(KeySent)) {
            if (!Count(O.value(KeySent), &N)) {
                *Why = QStringLiteral("\"sent\" is not a byte count");
                return std::nullopt;
            }
            E.sent = N;
        }
        // Whole bytes win over a summary when a line has both. Only user data sent by the host may
        // do without "data"; any other block lacking it is refused.
        if (O.contains(KeyData)) {
            const QString Hex = O.value(KeyData).toString();
            if (!O.value(KeyData).isString() || !IsHex(Hex)) {
                *Why = QStringLiteral("\"data\" is not hexadecimal");
                return std::nullopt;
            }
            E.bytes = QByteArray::fromHex(Hex.toLatin1());
            E.size = E.bytes.size();
        } else if (E.out && E.data) {
            E.summarised = true;
            // "bytes" must be present, while an absent "offset" is read as 0. A negative or
            // fractional value fails for either.
            if (!Count(O.value(KeyBytes), &E.size) || !Count(O.value(KeyOffset).toDouble(0), &E.offset)) {
                *Why = QStringLiteral("user data without \"bytes\" and \"offset\"");
                return std::nullopt;
            }
            const QString Sha = O.value(KeySha).toString();
            // The digest may be missing or empty; if given, it must be 64 digits, the 32 bytes of
            // a SHA-256 in hex.
            if (!Sha.isEmpty() && (Sha.size() != 64 || !IsHex(Sha))) {
                *Why = QStringLiteral("\"sha256\" is not 64 hexadecimal digits");
                return std::nullopt;
            }
            // Lower case, as toHex writes it, so digests can be compared byte for byte.
            E.sha256 = Sha.toLatin1().toLower();
            E.part = O.value(KeyPart).toString();
        } else {
            *Why = QStringLiteral("a block without \"data\"");
            return std::nullopt;
        }
        return E;
    }
    const QString Name = O.value(KeyEvent).toString();
    bool Known = false;
    for (const KindName& K : KindNames)
        if (Name == QLatin1String(K.name)) {
            E.kind = K.kind;
            Known = true;
        }
    if (!Known) {
        *Why = Name.isEmpty() ? QStringLiteral("neither \"dir\" nor \"event\"")
                              : QStringLiteral("unknown event \"%1\"").arg(Name.left(40));
        return std::nullopt;
    }
    qint64 N = 0;
    // Unlike in a block, a missing or malformed count is tolerated here and leaves sent at 0.
    if (Count(O.value(KeySent), &N))
        E.sent = N;
    switch (E.kind) {
    case Event::Kind::Dock:
        E.transport = O.value(KeyTransport).toString();
        break;
    case Event::Kind::Firmware:
        E.version = O.value(KeyVersion).toInt();
        E.date = O.value(KeyDate).toString().toLatin1();
        E.sha256 = O.value(KeySha).toString().toLatin1();
        E.size = static_cast<qint64>(O.value(KeyBytes).toDouble());
        break;
    case Event::Kind::Error:
        E.data = O.value(KeyLink).toString() == QLatin1String("data");
        E.code = O.value(KeyCode).toInt();
        E.text = O.value(KeyText).toString();
        break;
    default:
        break;
    }
    return E;
}

}  // namespace

QString Event::Where(int Index) const
{
    return QStringLiteral("event %1 (line %2, t=%3 s)").arg(Index).arg(line).arg(t, 0, 'f', 3);
}

QString Event::Describe() const
{
    switch (kind) {
    case Kind::Block: {
        if (summarised)
            return QStringLiteral("%1 bytes of user data (%2)")
                .arg(size)
                .arg(part.isEmpty() ? QStringLiteral("?") : part);
        QByteArray Shown = bytes.left(24);
        // Works on the shortened copy, so the recorded bytes stay as they are. Anything outside
        // printable ASCII becomes a dot: 41 43 4B 00 shows as "ACK.".
        for (char& C : Shown)
            if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) > 0x7e)
                C = '.';
        const QString Text = QString::fromLatin1(Shown) + (bytes.size() > 24 ? QStringLiteral("...") : QString());
        if (out && !data)
            return QStringLiteral("the command %1").arg(Text);
        // The block's text goes in last, because each arg call searches the result so far and
        // bytes that happen to read "%1" would otherwise be filled in.
        return QStringLiteral("%1 %2 bytes \"%3\"")
            .arg(data ? QStringLiteral("user data of") : QStringLiteral("a control block of"))
            .arg(bytes.size())
            .arg(Text);
    }
    case Kind::Dock:
        return QStringLiteral("the dock %1").arg(dock);
    case Kind::Firmware:
        return QStringLiteral("the firmware file");
    case Kind::Open:
        return QStringLiteral("the host opening the link");
    case Kind::Opened:
        return QStringLiteral("the link open");
    case Kind::Close:
        return QStringLiteral("the host closing the link");
    case Kind::Closed:
        return QStringLiteral("the link closed");
    case Kind::Error:
        return QStringLiteral("an error on the %1 channel")
            .arg(data ? QStringLiteral("data") : QStringLiteral("control"));
    }
    return {};
}

QStringList Recording::Docks() const
{
    QStringList Names;
    for (const Event& E : events)
        if (!Names.contains(E.dock))
            Names << E.dock;
    return Names;
}

// The copies keep their file order and line numbers, so Where still points into the full
// recording. An unknown dock gives an empty list.
QList<Event> Recording::EventsOf(const QString& Dock) const
{
    QList<Event> Of;
    for (const Event& E : events)
        if (E.dock == Dock)
            Of << E;
    return Of;
}

std::optional<Recording> Parse(const QByteArray& Text, QString* Error)
{
    // Error may be null when the caller does not want the reason. Why is inserted last since it
    // can quote text from the file that contains a "%".
    auto Fail = [Error](int Line, const QString& Why) {
        if (Error != nullptr)
            *Error = QStringLiteral("line %1: %2").arg(Line).arg(Why);
        return std::nullopt;
    };
    Recording R;
    qsizetype Pos = 0;
    int Line = 0;
    bool HaveHeader = false;
    while (Pos < Text.size()) {
        // The last line needs no newline: the end of the text closes it.
        qsizetype End = Text.indexOf('\n', Pos);
        if (End < 0)
            End = Text.size();
        // Blank lines count too, so the number in a message matches what an editor shows.
        ++Line;
        // Trimming also removes the "\r" of files with Windows line ends.
        const QByteArray Raw = Text.mid(Pos, End - Pos).trimmed();
        Pos = End + 1;
        if (Raw.size() > MaxLineLength)
            return Fail(Line, QStringLiteral("line too long"));
        if (Raw.isEmpty())
            continue;
        QJsonParseError JsonError{};
        const QJsonDocument Doc = QJsonDocument::fromJson(Raw, &JsonError);
        if (JsonError.error != QJsonParseError::NoError || !Doc.isObject())
            return Fail(Line, QStringLiteral("not a JSON object"));
        const QJsonObject O = Doc.object();
        if (!HaveHeader) {
            if (O.value(QStringLiteral("format")).toString() != QLatin1String(FormatName))
                return Fail(Line, QStringLiteral("not a KV5 session recording (no \"format\":\"kv5-session\")"));
            // A missing, non-numeric or fractional version becomes -1 and is refused by the next
            // test.
            const int Version = O.value(KeyVersion).toInt(-1);
            if (Version < 1)
                return Fail(Line, QStringLiteral("no format version"));
            if (Version > FormatVersion)
                return Fail(Line,
                            QStringLiteral("format version %1 is newer than this program reads (%2)")
                                .arg(Version)
                                .arg(FormatVersion));
            R.header.program = O.value(QStringLiteral("program")).toString();
            R.header.programVersion = O.value(QStringLiteral("programVersion")).toString();
            // An unreadable start time does not fail the file; it leaves an invalid QDateTime.
            R.header.started = QDateTime::fromString(O.value(QStringLiteral("started")).toString(), Qt::ISODateWithMs);
            R.header.redacted = O.value(KeyRedacted).toBool();
            HaveHeader = true;
            continue;
        }
        QString Why;
        std::optional<Event> E = ParseEvent(O, Line, &Why);
        if (!E)
            return Fail(Line, Why);
        R.events << *E;
    }
    if (!HaveHeader)
        return Fail(Line, QStringLiteral("empty: no header line"));
    return R;
}

QByteArray HeaderLine(const Header& Value)
{
    QJsonObject O{{QStringLiteral("format"), QLatin1String(FormatName)},
                  {KeyVersion, FormatVersion},
                  {QStringLiteral("program"), Value.program},
                  {QStringLiteral("programVersion"), Value.programVersion},
                  {QStringLiteral("started"), Value.started.toUTC().toString(Qt::ISODateWithMs)},
                  {KeyRedacted, Value.redacted}};
    // Compact output escapes newlines inside strings, so the one added here is the only one and
    // the object stays on its line.
    return QJsonDocument(O).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray EventLine(const Event& Value)
{
    QJsonObject O;
    // Rounds to whole microseconds: 0.1234567 becomes 123456.7, then 123457, and is written as
    // 0.123457.
    O.insert(KeyT, std::round(Value.t * 1e6) / 1e6);
    O.insert(KeyDock, Value.dock);
    if (Value.kind == Event::Kind::Block) {
        O.insert(KeyDir, Value.out ? QStringLiteral("out") : QStringLiteral("in"));
        O.insert(KeyLink, Value.data ? QStringLiteral("data") : QStringLiteral("control"));
        if (Value.pipe >= 0)
            O.insert(KeyPipe, Value.pipe);
        if (Value.summarised) {
            O.insert(KeyBytes, static_cast<double>(Value.size));
            O.insert(KeySha, QString::fromLatin1(Value.sha256));
            O.insert(KeyOffset, static_cast<double>(Value.offset));
            if (!Value.part.isEmpty())
                O.insert(KeyPart, Value.part);
        } else {
            O.insert(KeyData, QString::fromLatin1(Value.bytes.toHex()));
        }
        // Written for incoming blocks only; an outgoing block reads back with 0.
        if (!Value.out)
            O.insert(KeySent, static_cast<double>(Value.sent));
        if (Value.redacted)
            O.insert(KeyRedacted, true);
        return QJsonDocument(O).toJson(QJsonDocument::Compact) + '\n';
    }
    for (const KindName& K : KindNames)
        if (K.kind == Value.kind)
            O.insert(KeyEvent, QLatin1String(K.name));
    // Only Error and Closed write the sent count; for the other kinds a value set in the event is
    // dropped.
    switch (Value.kind) {
    case Event::Kind::Dock:
        O.insert(KeyTransport, Value.transport);
        break;
    case Event::Kind::Firmware:
        O.insert(KeyVersion, Value.version);
        O.insert(KeyDate, QString::fromLatin1(Value.date));
        O.insert(KeySha, QString::fromLatin1(Value.sha256));
        O.insert(KeyBytes, static_cast<double>(Value.size));
        break;
    case Event::Kind::Error:
        O.insert(KeyLink, Value.data ? QStringLiteral("data") : QStringLiteral("control"));
        O.insert(KeyCode, Value.code);
        O.insert(KeyText, Value.text);
        O.insert(KeySent, static_cast<double>(Value.sent));
        break;
    case Event::Kind::Closed:
        O.insert(KeySent, static_cast<double>(Value.sent));
        break;
    default:
        break;
    }
    return QJsonDocument(O).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray CommandCode(const QByteArray& Command)
{
    // Upper case makes "ers" and "ERS" the same code; whatever follows the third byte is ignored.
    return Command.size() >= 3 ? Command.left(3).toUpper() : QByteArray();
}

}  // namespace session
