/*
 * Turns what happens on a dock's link into lines of a session recording and writes them to one
 * file. A DockRecorder builds an event for each call, marks it with the time and its dock's name,
 * and hands the finished line to its SessionRecorder, which gathers the lines of its docks in one
 * buffer under a mutex. The buffer goes to the file when a link closes, when it reaches FlushAt,
 * on Flush() and on destruction. The first file error ends the recording, but the callers carry
 * on.
 */
#include "ops/SessionRecorder.h"

#include "dock/FlashFileHeader.h"
#include "dock/FlashImage.h"
#include "dock/TDockConfiguration.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace ops {

namespace {

// USB pipes of the dock's channels.
constexpr int PipeControlOut = 3;
constexpr int PipeControlIn = 2;
constexpr int PipeDataOut = 0;
constexpr int PipeDataIn = 1;

// The configuration payload inside a block, zeroed: the command's after its
// code, the reply's after its "ACK".
QByteArray ZeroAfter(QByteArray Block, qsizetype From)
{
    // A From of -1, or one at or past the end, leaves the block as it is: "WEE" alone with From 3
    // has nothing to zero.
    if (From >= 0 && From < Block.size())
        std::fill(Block.begin() + From, Block.end(), '\0');
    return Block;
}

}  // namespace

// --- one dock ------------------------------------------------------------------

DockRecorder::DockRecorder(SessionRecorder& Owner, QString Name)
    : FOwner(Owner)
    , FName(std::move(Name))
{ }

session::Event DockRecorder::NewEvent(session::Event::Kind Kind) const
{
    session::Event E;
    E.kind = Kind;
    E.t = FOwner.Now();
    E.dock = FName;
    return E;
}

// Relies on Opening() having set FUsb, which decides whether the event names a pipe: incoming
// control over USB gets 2, outgoing data gets 0.
session::Event DockRecorder::Block(bool Out, bool Data) const
{
    session::Event E = NewEvent(session::Event::Kind::Block);
    E.out = Out;
    E.data = Data;
    if (FUsb)
        E.pipe = Data ? (Out ? PipeDataOut : PipeDataIn) : (Out ? PipeControlOut : PipeControlIn);
    return E;
}

void DockRecorder::Write(const session::Event& E)
{
    // A closed link forces a flush, so its events don't wait in memory for the buffer to fill.
    const bool Closing = E.kind == session::Event::Kind::Closed;
    FOwner.Append(session::EventLine(E), Closing);
}

void DockRecorder::NoteFirmware(const FlashImage& Image)
{
    session::Event E = NewEvent(session::Event::Kind::Firmware);
    E.version = Image.Header().Version;
    E.date = Image.Header().DateText;
    E.sha256 = Image.Sha256Hex().toLatin1();
    E.size = Image.Bytes().size();
    Write(E);
}

void DockRecorder::Opening(bool Usb)
{
    FUsb = Usb;
    // The transport is told once per recorder; a reconnect adds just another Open event.
    if (!FAnnounced) {
        FAnnounced = true;
        session::Event D = NewEvent(session::Event::Kind::Dock);
        D.transport = Usb ? QStringLiteral("usb") : QStringLiteral("tcp");
        Write(D);
    }
    Write(NewEvent(session::Event::Kind::Open));
}

void DockRecorder::Opened()
{
    Write(NewEvent(session::Event::Kind::Opened));
}

void DockRecorder::Closing()
{
    Write(NewEvent(session::Event::Kind::Close));
}

void DockRecorder::Closed(qint64 Sent)
{
    session::Event E = NewEvent(session::Event::Kind::Closed);
    E.sent = Sent;
    Write(E);
}

void DockRecorder::Error(int Channel, int Code, const QString& Text, qint64 Sent)
{
    session::Event E = NewEvent(session::Event::Kind::Error);
    E.data = Channel != 0;
    E.code = Code;
    E.text = Text;
    E.sent = Sent;
    Write(E);
}

void DockRecorder::ControlOut(const QByteArray& Data)
{
    session::Event E = Block(true, false);
    // Kept for ControlIn(), which needs the last command to tell whether a reply carries
    // configuration.
    FLastCommandCode = session::CommandCode(Data);
    // "WEE" carries the configuration payload after its code.
    SetBytes(E, Data, FLastCommandCode == "WEE" ? 3 : -1);
    Write(E);
}

void DockRecorder::ControlIn(const QByteArray& Data, qint64 Sent)
{
    session::Event E = Block(false, false);
    E.sent = Sent;
    // The acknowledgement of "REE" carries the configuration payload after "ACK".
    const qsizetype Ack = Data.indexOf("ACK");
    // "ACK" at offset 2 puts the payload at 5; the bytes before it stay readable.
    SetBytes(E, Data, FLastCommandCode == "REE" && Ack >= 0 ? Ack + 3 : -1);
    Write(E);
}

void DockRecorder::SetBytes(session::Event& E, const QByteArray& Data, qsizetype PayloadFrom) const
{
    if (FOwner.Redacted() && PayloadFrom >= 0) {
        E.bytes = ZeroAfter(Data, PayloadFrom);
        E.redacted = true;
    } else {
        E.bytes = Data;
    }
    // Zeroing keeps the length, so the size is the real one even in a redacted event.
    E.size = E.bytes.size();
}

void DockRecorder::UserDataOut(const QByteArray& Data, bool Image)
{
    session::Event E = Block(true, true);
    E.summarised = true;
    E.size = Data.size();
    // Taken before this block is added, and shared by kernel and image: an image block right after
    // a 1000-byte kernel block is recorded 1000 further on.
    E.offset = FUserOffset;
    E.sha256 = QCryptographicHash::hash(Data, QCryptographicHash::Sha256).toHex();
    E.part = Image ? QStringLiteral("image") : QStringLiteral("kernel");
    FUserOffset += Data.size();
    Write(E);
}

void DockRecorder::UserDataIn(const QByteArray& Data, qint64 Sent)
{
    session::Event E = Block(false, true);
    E.bytes = Data;
    E.size = Data.size();
    E.sent = Sent;
    Write(E);
}

// --- the file --------------------------------------------------------------------

SessionRecorder::SessionRecorder(Options Value)
    : FOptions(std::move(Value))
    , FFile(FOptions.Path)
{
    FClock.start();
    session::Header H;
    H.program = FOptions.Program;
    H.programVersion = FOptions.ProgramVersion;
    H.started = QDateTime::currentDateTimeUtc();
    H.redacted = FOptions.Redacted;
    const std::lock_guard<std::mutex> Guard(FMutex);
    if (!FFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Fail(FFile.errorString());
        return;
    }
    FBuffer = session::HeaderLine(H);
    // Written at once, so the header comes first and an unwritable file shows before any dock
    // event.
    FlushLocked();
}

SessionRecorder::~SessionRecorder()
{
    Flush();
}

// The recorder stays owned here, so the pointer must not be deleted or outlive this object. Asking
// twice for one name gives two separate recorders.
DockRecorder* SessionRecorder::ForDock(const QString& Name)
{
    const std::lock_guard<std::mutex> Guard(FMutex);
    FDocks.push_back(std::make_unique<DockRecorder>(*this, Name));
    return FDocks.back().get();
}

void SessionRecorder::Append(const QByteArray& Line, bool FlushNow)
{
    // Read without the lock; if another thread fails just after this, FlushLocked() checks again
    // and writes nothing.
    if (FFailed.load())
        return;
    const std::lock_guard<std::mutex> Guard(FMutex);
    FBuffer += Line;
    if (FlushNow || FBuffer.size() >= FlushAt)
        FlushLocked();
}

void SessionRecorder::Flush()
{
    const std::lock_guard<std::mutex> Guard(FMutex);
    FlushLocked();
}

// The caller must hold FMutex; taking it again here would deadlock.
void SessionRecorder::FlushLocked()
{
    if (FFailed.load() || FBuffer.isEmpty())
        return;
    // A short write counts as a failure, and the flush brings out errors that Qt's own buffering
    // would hold back.
    if (FFile.write(FBuffer) != FBuffer.size() || !FFile.flush()) {
        Fail(FFile.errorString());
        return;
    }
    FBuffer.clear();
}

void SessionRecorder::Fail(const QString& Why)
{
    FBuffer.clear();
    // The exchange lets just the first failure through to Warn. Warn runs with FMutex held, so it
    // must not call Flush() or ForDock().
    if (FFailed.exchange(true))
        return;
    if (FOptions.Warn)
        FOptions.Warn(QStringLiteral("cannot write the session recording %1 (%2); the work goes on without it. "
                                     "Name a file in a folder that exists and has room.")
                          .arg(FOptions.Path, Why));
}

}  // namespace ops
