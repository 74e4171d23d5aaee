/*
 * Simulates a dock on top of DockProtocol: it answers control commands from stored settings and
 * takes a kernel in two pieces, then a flash image, over the data channel. bootCommand() moves
 * m_bootState and handleData() sorts incoming bytes by it, so boot commands out of order get a NAK
 * and data outside a loading state is only counted. Image bytes drive the rest: takeImage() counts
 * them, has queueOwedAcks() cut acknowledgements into packets for pumpAcks() to send, and sets off
 * the stalls and link drops planned for a byte count.
 */
#include "sim/SimulatedKv5Dock.h"

#include <QCryptographicHash>

#include <algorithm>

namespace sim {

namespace {

QByteArray codeOf(const QByteArray& command)
{
    return command.left(ControlParser::kCodeLength);
}

QByteArray payloadOf(const QByteArray& command)
{
    return command.mid(ControlParser::kCodeLength);
}

QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Writes the highest byte first, and only the low size bytes of the value: 312 in 2 bytes becomes
// 0x01 0x38. The array must already reach to at + size.
void putBigEndian(QByteArray& bytes, int at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[at + i] = char((value >> (8 * (size - 1 - i))) & 0xff);
}

void putText(QByteArray& bytes, int at, const char* text)
{
    for (int i = 0; text[i] != '\0'; ++i)
        bytes[at + i] = text[i];
}

QByteArray fittedLine(const QByteArray& text)
{
    return text.left(SimulatedKv5Dock::kLcdLineLength).leftJustified(SimulatedKv5Dock::kLcdLineLength, ' ');
}

// Line digit of an "LCDn" / "RLCn" command, or -1.
int lineOf(const QByteArray& payload, int lines)
{
    if (payload.isEmpty())
        return -1;
    // Just the first byte counts. With lines at 2, '1' gives 1, while '2' and letters give -1.
    const int line = payload.at(0) - '0';
    return line >= 0 && line < lines ? line : -1;
}

}  // namespace

SimulatedKv5Dock::SimulatedKv5Dock(QObject* parent)
    : DockProtocol(parent)
    , m_configuration(defaultConfiguration())
    , m_firmwareDate("Mar 14 2025 10:21:07")
    , m_adcCounts{0x0200, 0x0300, 0x0180, 0x0040}
{
    m_lcdLines[0] = fittedLine("Veltrona KV5");
    m_lcdLines[1] = fittedLine("Ready");
    m_lcdLines[2] = fittedLine({});
    m_lcdLines[3] = fittedLine({});

    m_ackTimer.setSingleShot(true);
    m_ackTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_ackTimer, &QTimer::timeout, this, &SimulatedKv5Dock::pumpAcks);
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &SimulatedKv5Dock::resumeData);
}

SimulatedKv5Dock::~SimulatedKv5Dock() = default;

// --- Configuration memory and status -----------------------------------------------------

QByteArray SimulatedKv5Dock::defaultConfiguration()
{
    // The array starts uninitialized, so the loop has to fill it before the fields are laid over
    // it. The pattern runs 11, 48, 85 and so on and repeats only after 256 bytes.
    QByteArray p(kConfigurationSize, Qt::Uninitialized);
    for (int i = 0; i < kConfigurationSize; ++i)
        p[i] = char((i * 37 + 11) & 0xff);

    putBigEndian(p, 0, 123456, 4);      // serial-like number
    putBigEndian(p, 4, 0xC5F87E00, 4);  // settings: a mix of set and clear bits
    putBigEndian(p, 8, 312, 2);         // firmware version 3.12
    putBigEndian(p, 10, 0x002A, 2);
    putBigEndian(p, 12, 0x00001000, 4);
    putBigEndian(p, 16, 0x00000063, 4);
    putText(p, 30, "EVT5");  // inside Bytes26
    p[48] = 0;
    p[49] = 7;
    putText(p, 52, "ACK North bay   ");  // text of the first block
    putText(p, 300, "NAK");              // inside Bytes292
    std::fill(p.begin() + 438, p.end(), char(0x68));
    return p;
}

void SimulatedKv5Dock::setConfiguration(const QByteArray& bytes)
{
    m_configuration = bytes.left(kConfigurationSize);
    m_configuration.append(QByteArray(kConfigurationSize - m_configuration.size(), '\0'));
}

void SimulatedKv5Dock::setFirmwareDate(const QByteArray& text)
{
    m_firmwareDate = text;
}

QByteArray SimulatedKv5Dock::lcdLine(int line) const
{
    return line >= 0 && line < kLcdLines ? m_lcdLines[line] : QByteArray();
}

void SimulatedKv5Dock::setLcdLine(int line, const QByteArray& text)
{
    if (line >= 0 && line < kLcdLines)
        m_lcdLines[line] = fittedLine(text);
}

void SimulatedKv5Dock::setAdcCounts(const std::array<quint16, 4>& counts)
{
    m_adcCounts = counts;
}

void SimulatedKv5Dock::setEmailDelivered(bool delivered)
{
    m_emailDelivered = delivered;
}

// --- Commands --------------------------------------------------------------------------

Reply SimulatedKv5Dock::defaultReply(const QByteArray& command)
{
    const QByteArray code = codeOf(command);
    const QByteArray payload = payloadOf(command);

    if (code == "REE")
        return Reply::ack(m_configuration);
    if (code == "WEE") {
        m_configuration = payload;
        ++m_writeCount;
        emit configurationWritten();
        return Reply::ack();
    }
    if (code == "GFD")
        return Reply::ack(m_firmwareDate);
    if (code == "STC") {
        m_clock = payload;
        return Reply::ack();
    }
    if (code == "LCD") {
        const int line = lineOf(payload, kLcdLines);
        if (line < 0)
            return Reply::nak();
        m_lcdLines[line] = payload.mid(1);
        return Reply::ack();
    }
    if (code == "RLC") {
        const int line = lineOf(payload, 2);
        return line < 0 ? Reply::nak() : Reply::ack(m_lcdLines[line]);
    }
    if (code == "ADC") {
        QByteArray counts(8, '\0');
        for (int k = 0; k < 4; ++k)
            putBigEndian(counts, 2 * k, m_adcCounts[k], 2);
        return Reply::ack(counts);
    }
    if (code == "TEM") {
        // The outcome is fixed when the command comes in; a later setEmailDelivered() does not
        // alter the event already on its way.
        const QByteArray outcome(1, m_emailDelivered ? '1' : '0');
        return Reply::ack().followedBy(eventMessage('D', outcome), kEmailReportDelayMs);
    }
    if (code == "LDK" || code == "PGR" || code == "LKR" || code == "ERS" || code == "RST")
        return bootCommand(code);
    return DockProtocol::defaultReply(command);
}

bool SimulatedKv5Dock::kernelLoaded() const
{
    // ERS is taken in these states, so an image can be started over midway or after it is complete
    // without loading the kernel again.
    return m_bootState == BootState::KernelLoaded || m_bootState == BootState::ReceivingImage
        || m_bootState == BootState::ImageReceived;
}

Reply SimulatedKv5Dock::bootCommand(const QByteArray& code)
{
    // LDK is accepted in any state and begins the sequence again: LDK, first piece, PGR, LKR,
    // second piece, ERS, image, RST. The other commands answer NAK outside their own states and
    // change nothing.
    if (code == "LDK") {
        m_kernelPiece1.clear();
        m_kernelPiece2.clear();
        clearImage();
        forgetAcks();
        // A stall counted towards in an image that will not go on is not for the
        // kernel pieces: the count starts again with the next image.
        if (m_stallArmedOnTransport && !m_dataStalled) {
            m_stallArmedOnTransport = false;
            stopTakingAfter(Channel::Data, -1);
        }
        setBootState(BootState::LoadingKernelPiece1);
        return Reply::ack();
    }
    if (code == "PGR") {
        if (m_bootState != BootState::KernelPiece1Loaded)
            return Reply::nak();
        setBootState(BootState::KernelStarted);
        return Reply::ack();
    }
    if (code == "LKR") {
        if (m_bootState != BootState::KernelStarted)
            return Reply::nak();
        setBootState(BootState::LoadingKernelPiece2);
        return Reply::ack();
    }
    if (code == "ERS") {
        if (!kernelLoaded())
            return Reply::nak();
        startImage();
        return Reply::ack();
    }
    // "RST"
    if (m_bootState != BootState::ImageReceived)
        return Reply::nak();
    ++m_resetCount;
    if (m_installsImage)
        installImage();
    // Back in Idle the kernel no longer counts as loaded, so ERS gets a NAK until LDK and both
    // pieces have gone through again.
    setBootState(BootState::Idle);
    emit resetAccepted();
    return Reply::ack();
}

void SimulatedKv5Dock::installImage()
{
    constexpr int versionOffset = 2000;
    constexpr int dateOffset = 2012;
    constexpr int dateField = kImageFieldsEnd - dateOffset;
    // The configuration holds the firmware version in these two bytes: 0x01 0x38 in the image
    // makes it 312. takeImage() stores the image up to kImageFieldsEnd even when it does not keep
    // the rest, so the fields read here are there.
    m_configuration[8] = m_image.at(versionOffset);
    m_configuration[9] = m_image.at(versionOffset + 1);
    const QByteArray field = m_image.mid(dateOffset, dateField);
    const qsizetype end = field.indexOf('\0');
    m_firmwareDate = end < 0 ? field : field.left(end);
}

void SimulatedKv5Dock::setBootState(BootState state)
{
    if (m_bootState == state)
        return;
    m_bootState = state;
    emit bootStateChanged(state);
}

// --- Data channel ----------------------------------------------------------------------

void SimulatedKv5Dock::handleData(const QByteArray& bytes)
{
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const qsizetype left = bytes.size() - offset;
        switch (m_bootState) {
        case BootState::LoadingKernelPiece1: {
            // Takes no more than the piece still lacks. If 100 bytes are missing and 150 arrive,
            // 100 complete the piece, the state moves on and the loop counts the other 50 as
            // stray, unless a slot has changed the state.
            const qsizetype take = std::min<qsizetype>(left, kKernelPiece1Size - m_kernelPiece1.size());
            m_kernelPiece1.append(bytes.constData() + offset, take);
            offset += take;
            if (m_kernelPiece1.size() == kKernelPiece1Size)
                setBootState(BootState::KernelPiece1Loaded);
            break;
        }
        case BootState::LoadingKernelPiece2: {
            const qsizetype take = std::min<qsizetype>(left, kKernelPiece2Size - m_kernelPiece2.size());
            m_kernelPiece2.append(bytes.constData() + offset, take);
            offset += take;
            if (m_kernelPiece2.size() == kKernelPiece2Size)
                setBootState(BootState::KernelLoaded);
            break;
        }
        case BootState::ReceivingImage: {
            const qsizetype take = takeImage(bytes.mid(offset));
            if (take < 0)
                return;
            offset += take;
            break;
        }
        default:
            m_strayDataBytes += left;
            offset = bytes.size();
            break;
        }
    }
}

void SimulatedKv5Dock::clearImage()
{
    m_image.clear();
    m_imageSize = 0;
}

void SimulatedKv5Dock::startImage()
{
    clearImage();
    // A thousand docks receive their images at once: no copying as they grow.
    m_image.reserve(m_keepsImage ? kImageSize : kImageFieldsEnd);
    expectReceived(Channel::Data, kImageSize);
    forgetAcks();
    // Packet numbers begin at 0 for each image, so an error set with injectAckError() hits the
    // same packet of later images too, until clearAckErrors().
    m_acksPacked = 0;
    m_nextAckPacket = 0;
    m_ackPackets.clear();
    // Re-entering the state from ReceivingImage or ImageReceived still counts as a change.
    if (m_bootState == BootState::ReceivingImage)
        emit bootStateChanged(m_bootState);
    setBootState(BootState::ReceivingImage);
    // Has to follow the state change, as armDataStall() does nothing outside ReceivingImage.
    armDataStall();
}

// Has the transport stop at exactly the stall's image byte: it counts what it hands
// over, so nothing beyond that byte reaches the dock, however fast the host sends.
void SimulatedKv5Dock::armDataStall()
{
    if (m_stallAfterImageBytes < 0 || m_dataStalled || m_bootState != BootState::ReceivingImage)
        return;
    const qint64 left = m_stallAfterImageBytes - m_imageSize;
    if (left < 0)
        return;  // this image is past it; the next one stalls
    m_stallArmedOnTransport = true;
    stopTakingAfter(Channel::Data, left);
    // No further byte will arrive to set off the stall in takeImage(), so it begins here. The
    // count is cleared first, so that a new one set from a dataStalled() slot is kept.
    if (left == 0) {
        m_stallAfterImageBytes = -1;
        beginDataStall(m_stallForMs);
    }
}

void SimulatedKv5Dock::stallDataAfterImageBytes(qint64 n, int ms)
{
    if (m_stallArmedOnTransport && !m_dataStalled) {
        m_stallArmedOnTransport = false;
        stopTakingAfter(Channel::Data, -1);
    }
    m_stallAfterImageBytes = n < 0 ? -1 : n;
    m_stallForMs = ms;
    armDataStall();
}

void SimulatedKv5Dock::stallData(int ms)
{
    m_stallAfterImageBytes = -1;
    m_stallArmedOnTransport = true;
    stopTakingAfter(Channel::Data, 0);
    beginDataStall(ms);
}

void SimulatedKv5Dock::beginDataStall(int ms)
{
    m_stallTimer.stop();
    // During a stall a new time replaces the old one without a second signal. A negative ms sets
    // no timer, and the stall lasts until resumeData() is called.
    if (ms >= 0)
        m_stallTimer.start(ms);
    if (m_dataStalled)
        return;
    m_dataStalled = true;
    emit dataStalled();
}

void SimulatedKv5Dock::resumeData()
{
    m_stallTimer.stop();
    const bool wasStalled = m_dataStalled;
    m_dataStalled = false;
    // Also lifts a limit that was armed but not yet reached; no dataResumed() follows then, since
    // nothing had stalled.
    if (m_stallArmedOnTransport || wasStalled) {
        m_stallArmedOnTransport = false;
        stopTakingAfter(Channel::Data, -1);
    }
    if (wasStalled)
        emit dataResumed();
}

qsizetype SimulatedKv5Dock::takeImage(const QByteArray& bytes)
{
    qint64 room = kImageSize - m_imageSize;
    qint64& dropData = m_dropAfterImageBytes[channelIndex(Channel::Data)];
    // A data drop cuts exactly at its byte: set at 1000 with 800 in, a chunk of 700 yields 200. A
    // control drop sets no such limit, so it would come after all 700 are counted.
    if (dropData >= 0)
        room = std::min(room, std::max<qint64>(0, dropData - m_imageSize));
    const qsizetype take = std::min<qsizetype>(bytes.size(), room);
    // Without m_keepsImage just the leading part is stored while m_imageSize counts the lot: 10
    // bytes short of kImageFieldsEnd, a take of 50 stores 10 and counts 50.
    const qsizetype kept = m_keepsImage ? take : std::clamp<qsizetype>(kImageFieldsEnd - m_imageSize, 0, take);
    m_image.append(bytes.constData(), kept);
    m_imageSize += take;
    queueOwedAcks();

    const bool complete = imageComplete();
    if (complete)
        setBootState(BootState::ImageReceived);

    // The transport stops at this byte; the dock stops with it.
    if (m_stallAfterImageBytes >= 0 && m_stallArmedOnTransport && !m_dataStalled
        && m_imageSize >= m_stallAfterImageBytes) {
        m_stallAfterImageBytes = -1;
        beginDataStall(m_stallForMs);
    }

    qint64& dropControl = m_dropAfterImageBytes[channelIndex(Channel::Control)];
    if (dropControl >= 0 && m_imageSize >= dropControl) {
        dropControl = -1;
        resetChannel(Channel::Control);
    }
    const bool dropNow = dropData >= 0 && m_imageSize >= dropData;
    // Cleared before imageCompleted(), so a drop that a slot sets for the next image survives; the
    // reset itself waits until after the signal.
    if (dropNow)
        dropData = -1;
    if (complete)
        emit imageCompleted();
    if (dropNow) {
        resetChannel(Channel::Data);
        return -1;
    }
    return take;
}

void SimulatedKv5Dock::handleConnectionChange(Channel channel)
{
    // Acks queued for one data connection must not go out on the next. The boot state and the
    // image count stay as they are.
    if (channel == Channel::Data)
        forgetAcks();
}

// --- Flash acknowledgements ------------------------------------------------------------

void SimulatedKv5Dock::setAckPacketSize(int bytes)
{
    // At least 1, since a size of 0 would keep queueOwedAcks() in its loop without end.
    m_ackPacketSize = std::max(1, bytes);
}

void SimulatedKv5Dock::setAckPacketGap(int ms, AckGap kind)
{
    m_ackPacketGapMs = std::max(0, ms);
    m_ackGapKind = kind;
}

void SimulatedKv5Dock::injectAckError(char letter, int packetIndex)
{
    m_ackErrors.insert(packetIndex, letter);
}

void SimulatedKv5Dock::clearAckErrors()
{
    m_ackErrors.clear();
}

void SimulatedKv5Dock::setAcknowledgeImage(bool acknowledge)
{
    // When this is switched on in the middle of an image, the next bytes also bring the acks for
    // what is already in, as the owed number comes from the total.
    m_acknowledgeImage = acknowledge;
}

void SimulatedKv5Dock::dropAfterImageBytes(Channel channel, qint64 n)
{
    // Stays set until the count is reached, across images if need be, and then works once. A
    // negative n takes it back.
    m_dropAfterImageBytes[channelIndex(channel)] = n < 0 ? -1 : n;
}

// Cuts the acknowledgements owed so far into packets and sends them on their way. A
// packet goes out only once all of its bytes are owed.
void SimulatedKv5Dock::queueOwedAcks()
{
    if (!m_acknowledgeImage)
        return;
    const int owed = int(m_imageSize / kImageBytesPerAck);
    bool queued = false;
    while (m_acksPacked < owed) {
        const int size = m_ackPacketSize;
        int end = std::min(m_acksPacked + size, kImageAckBytes);
        // A tail the host would take differently from the packets before it rides with
        // this packet: 1 or 2 bytes after packets of 3..99 (it would be dropped), less
        // than 100 after packets of 100 or more (it would be counted). For 1,024 bytes no
        // size of 3..99 leaves a tail that pushes this packet past 99.
        const int tail = kImageAckBytes - end;
        // With size 31 the packet from 992 would end at 1023 and leave 1, so it takes 32 bytes;
        // with size 100 the packet from 900 would leave 24, so it takes 124.
        const bool joinTail = size >= kAckPacketLimit ? tail < kAckPacketLimit : size > 2 && tail <= 2;
        if (tail > 0 && joinTail)
            end = kImageAckBytes;
        if (end > owed)
            break;

        QByteArray packet(end - m_acksPacked, kAckByte);
        const auto error = m_ackErrors.constFind(m_nextAckPacket);
        if (error != m_ackErrors.constEnd())
            packet[0] = *error;
        m_ackQueue.enqueue(packet);
        // Holds one time per packet in m_ackQueue; the two queues must be filled, emptied and
        // cleared together, as pumpAcks() pairs their heads.
        m_ackOwedAt.enqueue(m_arrivedAt != TimePoint{} ? m_arrivedAt : std::chrono::steady_clock::now());
        m_acksPacked = end;
        ++m_nextAckPacket;
        queued = true;
    }
    if (queued && !m_ackTimer.isActive())
        pumpAcks();
}

void SimulatedKv5Dock::pumpAcks()
{
    while (!m_ackQueue.isEmpty()) {
        const TimePoint now = std::chrono::steady_clock::now();
        if (m_ackPacketGapMs > 0) {
            const std::chrono::milliseconds gap(m_ackPacketGapMs);
            TimePoint due = now;
            // On schedule, the next due time grows from the last due time and not from the
            // sending, so delays do not add up: with a gap of 10, a packet due at 100 and sent at
            // 103 puts the next at 110, where the other kind gives 113.
            if (m_ackGapKind == AckGap::OnSchedule)
                due = std::max(m_nextAckDue, m_ackOwedAt.head());
            else if (m_lastAckSent != TimePoint{})
                due = m_lastAckSent + gap;
            if (now < due) {
                m_ackTimer.start(int(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
                return;
            }
            m_nextAckDue = due + gap;
        }
        m_lastAckSent = now;
        const QByteArray packet = m_ackQueue.dequeue();
        m_ackOwedAt.dequeue();
        // The packet is off the queue either way; without a data link it is lost and not recorded
        // in m_ackPackets.
        if (isConnected(Channel::Data)) {
            m_ackPackets.append(packet);
            sendData(packet);
            emit ackPacketSent(packet);
        }
    }
}

void SimulatedKv5Dock::receiveAt(Channel channel, const QByteArray& bytes, TimePoint arrived)
{
    m_arrivedAt = arrived;
    receive(channel, bytes);
    // The given time holds for this one call; acks owed for data that comes in by receive() alone
    // are stamped with the current time.
    m_arrivedAt = TimePoint{};
}

void SimulatedKv5Dock::forgetAcks()
{
    // m_acksPacked is left alone, so acks dropped here are not queued a second time.
    m_ackQueue.clear();
    m_ackOwedAt.clear();
    m_ackTimer.stop();
}

// --- Records ---------------------------------------------------------------------------

QByteArray SimulatedKv5Dock::kernelPiece1Sha256() const
{
    return sha256(m_kernelPiece1);
}

QByteArray SimulatedKv5Dock::kernelPiece2Sha256() const
{
    return sha256(m_kernelPiece2);
}

QByteArray SimulatedKv5Dock::imageSha256() const
{
    // Covers the bytes stored, which are the whole image only with m_keepsImage.
    return sha256(m_image);
}

}  // namespace sim
