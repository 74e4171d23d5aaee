#pragma once

#include "sim/DockProtocol.h"
#include "sim/Reply.h"
#include "sim/SimTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QTimer>

#include <array>
#include <chrono>

namespace sim {

// A whole KV5 dock, as far as the host can tell: configuration memory, clock, firmware
// date, LCD lines, ADC counts, test e-mail, and the boot sequence that loads the kernel
// and takes a new firmware image, with the flash acknowledgements the dock sends back
// while the image arrives.
//
// Transport-independent like DockProtocol: a front end (DockSimulator over TCP,
// UsbDockSimulator over USB) feeds it and carries its output.
//
// Scripted replies come first. A command that has a reply scripted with setReply() or
// setReplyOnce() is recorded and answered by the script only: the model does not act on
// it, so its state does not advance. That is how a test makes the dock refuse or ignore
// any command, e.g. each "LKR" attempt on its own:
//     setReplyOnce("LKR", Reply::nak()); setReplyOnce("LKR", Reply::silent());
// refuses the first attempt, leaves the second unanswered, and lets the model answer the
// third. Codes the model does not know are answered with a plain "ACK".
//
// Commands and what the model does with them (unscripted):
//   "REE"            "ACK" + the 504 bytes of configuration memory
//   "WEE" + 504      stores them (writeCount() + 1), "ACK"
//   "GFD"            "ACK" + firmware date text
//   "STC" + 7        stores the clock bytes, "ACK"
//   "LCDn" + 16      n = 0..3: stores line n, "ACK"; another digit: "NAK"
//   "RLCn"           n = 0..1: "ACK" + the 16 characters of line n; another digit: "NAK"
//   "ADC"            "ACK" + four big-endian 16-bit counts
//   "TEM"            "ACK", and about 50 ms later, as a block of its own, "EVTD1"
//                    ("EVTD0" after setEmailDelivered(false))
//   "LDK" "PGR" "LKR" "ERS" "RST"   the boot sequence, see BootState
//
// Flash acknowledgements. While the image arrives the dock owes one acknowledgement byte
// per 128 image bytes (1,024 for a whole image). They go out on the data channel as soon
// as they are owed, in packets of ackPacketSize() bytes (default 16); the last packet
// takes the remainder. A remainder the host would take differently from the packets
// before it is joined to the last full packet: with a packet size of 3..99 every packet
// is 3..99 bytes long (all counted by the host), with 100 or more every packet is at
// least 100 bytes (all dropped), with 1 or 2 every packet is 1 or 2 bytes. The bytes are
// 'K' unless an error letter was injected. Nothing waits on the way: the pace is the
// host's.
// Packets that fall due in the same read are written one after the other (or
// ackPacketGap() apart); TCP may then hand them to the host as one block.
class SimulatedKv5Dock : public DockProtocol {
    Q_OBJECT

public:
    // Where the boot sequence stands. Data arriving in a state that does not expect any,
    // or beyond what the state expects, is counted as stray (strayDataBytes()).
    //
    //   Idle                 nothing in progress (start, and after "RST").
    //   LoadingKernelPiece1  "LDK" taken: the data channel fills kernel piece 1
    //                        (2,304 bytes); once complete -> KernelPiece1Loaded.
    //   KernelPiece1Loaded   waiting for "PGR" (refused before piece 1 is complete).
    //   KernelStarted        "PGR" taken: waiting for "LKR" (refused before "PGR").
    //   LoadingKernelPiece2  "LKR" taken: the data channel fills kernel piece 2
    //                        (1,792 bytes); once complete -> KernelLoaded.
    //   KernelLoaded         the kernel runs; waiting for "ERS" (refused before).
    //   ReceivingImage       "ERS" taken: the data channel fills the 131,072-byte image,
    //                        acknowledged as it arrives; once complete -> ImageReceived.
    //   ImageReceived        waiting for "RST" (refused before the whole image is in);
    //                        "RST" -> Idle and resetCount() + 1. The dock then runs the
    //                        new image: its firmware version (configuration bytes 8..9)
    //                        and firmware date become the image's header values (version
    //                        at 2000..2001, date text from 2012 up to a zero byte),
    //                        unless setInstallsImage(false).
    //
    // "LDK" is accepted in every state and starts over (pieces and image forgotten).
    // "ERS" is accepted whenever the kernel is loaded (KernelLoaded, ReceivingImage,
    // ImageReceived) and starts a new image. A command refused by the model gets "NAK"
    // and leaves the state as it was.
    enum class BootState {
        Idle,
        LoadingKernelPiece1,
        KernelPiece1Loaded,
        KernelStarted,
        LoadingKernelPiece2,
        KernelLoaded,
        ReceivingImage,
        ImageReceived,
    };
    Q_ENUM(BootState)

    static constexpr int kConfigurationSize = 504;
    static constexpr int kKernelPiece1Size = 2304;
    static constexpr int kKernelPiece2Size = 1792;
    static constexpr int kImageSize = 131072;
    static constexpr int kImageBytesPerAck = 128;
    static constexpr int kImageAckBytes = kImageSize / kImageBytesPerAck;
    static constexpr int kDefaultAckPacketSize = 16;
    static constexpr int kAckPacketLimit = 100;  // the host drops packets this long or longer
    static constexpr char kAckByte = 'K';
    static constexpr int kEmailReportDelayMs = 50;
    static constexpr int kLcdLines = 4;
    static constexpr int kLcdLineLength = 16;

    explicit SimulatedKv5Dock(QObject* parent = nullptr);
    ~SimulatedKv5Dock() override;

    // --- Configuration memory --------------------------------------------------------
    // The memory a fresh dock holds: a fixed pattern with p[48] = 0, p[49] = 7, firmware
    // version 3.12 at p[8..9], and the byte sequences "EVT", "ACK" and "NAK" inside it
    // (so a host that looks for markers inside the payload gets caught).
    static QByteArray defaultConfiguration();
    QByteArray configuration() const { return m_configuration; }
    // Cut or zero-filled to 504 bytes. To send a malformed "REE" reply, script one.
    void setConfiguration(const QByteArray& bytes);
    // "WEE" commands the model has stored.
    int writeCount() const { return m_writeCount; }

    // --- Status ----------------------------------------------------------------------
    QByteArray firmwareDate() const { return m_firmwareDate; }
    void setFirmwareDate(const QByteArray& text);
    // The 7 bytes of the last "STC"; empty before the first one.
    QByteArray clock() const { return m_clock; }
    // Line 0..3 as last written (16 characters); empty for other numbers.
    QByteArray lcdLine(int line) const;
    // Cut or space-filled to 16 characters; other line numbers are ignored.
    void setLcdLine(int line, const QByteArray& text);
    std::array<quint16, 4> adcCounts() const { return m_adcCounts; }
    void setAdcCounts(const std::array<quint16, 4>& counts);
    bool emailDelivered() const { return m_emailDelivered; }
    void setEmailDelivered(bool delivered);

    // --- Boot sequence ---------------------------------------------------------------
    BootState bootState() const { return m_bootState; }
    bool kernelLoaded() const;
    // What arrived for the current (or last) sequence; each complete once its size is
    // reached. "LDK" clears all three, "ERS" the image.
    QByteArray kernelPiece1() const { return m_kernelPiece1; }
    QByteArray kernelPiece2() const { return m_kernelPiece2; }
    QByteArray image() const { return m_image; }
    bool imageComplete() const { return m_imageSize == kImageSize; }
    // false: of an image only its size and its first kImageFieldsEnd bytes (the
    // firmware's version and date, which "RST" installs) are kept, and image()
    // and imageSha256() give no more than that (default true). A simulator
    // serving a thousand docks otherwise holds a thousand images, and the
    // system has to find memory for every one of them while they arrive.
    void setKeepsImage(bool keeps) { m_keepsImage = keeps; }
    static constexpr int kImageFieldsEnd = 2049;
    // SHA-256 digests (32 raw bytes) of the above, as received so far.
    QByteArray kernelPiece1Sha256() const;
    QByteArray kernelPiece2Sha256() const;
    QByteArray imageSha256() const;
    // Data-channel bytes that no state expected, since creation.
    qint64 strayDataBytes() const { return m_strayDataBytes; }
    // "RST" commands the model accepted.
    int resetCount() const { return m_resetCount; }
    // false: after "RST" the dock keeps reporting the firmware it ran before, as a dock
    // whose new image did not take would (default true).
    void setInstallsImage(bool installs) { m_installsImage = installs; }
    bool installsImage() const { return m_installsImage; }

    // --- Flash acknowledgements and faults (kept until changed) ----------------------
    // Bytes per acknowledgement packet (default 16; at least 1). 1, 2 or 100 and more
    // give packets the host has to drop. Applies from the next packet on.
    void setAckPacketSize(int bytes);
    int ackPacketSize() const { return m_ackPacketSize; }
    // Least pause between two acknowledgement packets (default 0: each goes out as soon
    // as it is owed). With a pause, packets owed at once queue up and go out one by one,
    // so that even tiny ones reach a host on TCP as blocks of their own: the pause runs
    // from each packet sent (FromLastSent). OnSchedule keeps to a schedule instead, as
    // the dock's flash does: each packet is due one pause after the one before was due
    // (or when it is owed, if that is later; receiveAt() tells when the bytes that make
    // it owed arrived). When this thread comes late (busy with many docks in one
    // process), what fell due meanwhile goes out at once, each packet a write of its
    // own, and the rest keep their times: for a transport that keeps each write apart
    // (USB transfers), as TCP does not.
    enum class AckGap { FromLastSent, OnSchedule };
    void setAckPacketGap(int ms, AckGap kind = AckGap::FromLastSent);
    int ackPacketGap() const { return m_ackPacketGapMs; }
    AckGap ackGapKind() const { return m_ackGapKind; }
    // Packet number packetIndex (0 = first of each image) carries `letter` as its first
    // byte: 'B' reports an erase error, 'F' a write error. Several can be armed.
    void injectAckError(char letter, int packetIndex);
    void clearAckErrors();
    // false: the image is taken without any acknowledgement.
    void setAcknowledgeImage(bool acknowledge);
    bool acknowledgesImage() const { return m_acknowledgeImage; }
    // Resets the channel's connection through the transport once n bytes of the image
    // have arrived. On the data channel exactly n image bytes are taken (and
    // acknowledged); the rest of that read is lost with the connection, although the
    // raw record received() may hold it. One-shot; n < 0 disarms.
    void dropAfterImageBytes(Channel channel, qint64 n);
    // Once n bytes of the image have arrived, the dock stops taking user data for ms
    // milliseconds (ms < 0: never again, until resumeData()), then takes it again.
    // Nothing is lost: what the host sends meanwhile waits on its side, so its sending
    // stalls (TCP: the data connection is not read, and the host's sending stops once
    // the buffers between are full; USB: the user-data OUT pipe takes no writes, they
    // time out). Exactly n image bytes are taken (and acknowledged) before the stall.
    // Counted from the start of an image ("ERS"); armed during one, from where it
    // stands. One-shot; n < 0 disarms.
    void stallDataAfterImageBytes(qint64 n, int ms);
    // Stops taking user data now, for ms milliseconds (ms < 0: until resumeData()).
    void stallData(int ms);
    // Takes user data again; what waited comes in order.
    void resumeData();
    bool isDataStalled() const { return m_dataStalled; }

    // Acknowledgement packets written for the current (or last) image, in order.
    QList<QByteArray> ackPackets() const { return m_ackPackets; }

    // As receive(), for bytes that reached the device at `arrived`, some time
    // before this thread takes them: the acknowledgements they make owed are
    // owed from then on (AckGap::OnSchedule), as at a dock, which takes them in
    // as they come.
    using TimePoint = std::chrono::steady_clock::time_point;
    void receiveAt(Channel channel, const QByteArray& bytes, TimePoint arrived);

signals:
    void bootStateChanged(sim::SimulatedKv5Dock::BootState state);
    // The last byte of the image arrived (after the acknowledgements owed for it).
    void imageCompleted();
    void ackPacketSent(const QByteArray& packet);
    void configurationWritten();
    // "RST" was accepted (after the state went back to Idle); the reply is still on its way.
    void resetAccepted();
    // The dock stopped taking user data (stallData(), stallDataAfterImageBytes()) / takes it again.
    void dataStalled();
    void dataResumed();

protected:
    Reply defaultReply(const QByteArray& command) override;
    void handleData(const QByteArray& bytes) override;
    void handleConnectionChange(Channel channel) override;

private:
    void setBootState(BootState state);
    Reply bootCommand(const QByteArray& code);
    // Takes image bytes from the front of `bytes`; returns how many, or -1 when the data
    // connection was dropped and the rest must not be looked at.
    qsizetype takeImage(const QByteArray& bytes);
    void clearImage();  // the image and its size, together
    void startImage();
    void installImage();
    void armDataStall();
    void beginDataStall(int ms);
    void queueOwedAcks();
    void pumpAcks();
    void forgetAcks();

    QByteArray m_configuration;
    int m_writeCount = 0;
    QByteArray m_firmwareDate;
    QByteArray m_clock;
    std::array<QByteArray, kLcdLines> m_lcdLines;
    std::array<quint16, 4> m_adcCounts{};
    bool m_emailDelivered = true;

    BootState m_bootState = BootState::Idle;
    QByteArray m_kernelPiece1;
    QByteArray m_kernelPiece2;
    QByteArray m_image;
    qint64 m_imageSize = 0;  // image bytes taken, kept or not
    bool m_keepsImage = true;
    qint64 m_strayDataBytes = 0;
    int m_resetCount = 0;
    bool m_installsImage = true;

    int m_ackPacketSize = kDefaultAckPacketSize;
    int m_ackPacketGapMs = 0;
    AckGap m_ackGapKind = AckGap::FromLastSent;
    bool m_acknowledgeImage = true;
    QHash<int, char> m_ackErrors;
    std::array<qint64, kChannelCount> m_dropAfterImageBytes{-1, -1};
    qint64 m_stallAfterImageBytes = -1;
    int m_stallForMs = -1;
    bool m_stallArmedOnTransport = false;  // the transport counts towards the stall
    bool m_dataStalled = false;
    QTimer m_stallTimer;
    int m_acksPacked = 0;     // acknowledgement bytes put into packets for this image
    int m_nextAckPacket = 0;  // index of the next packet for this image
    QQueue<QByteArray> m_ackQueue;
    QQueue<TimePoint> m_ackOwedAt;  // when each queued packet was owed
    QTimer m_ackTimer;
    TimePoint m_lastAckSent{};  // when the last packet went
    TimePoint m_nextAckDue{};   // OnSchedule: when the next packet is due
    TimePoint m_arrivedAt{};    // receiveAt(): when the bytes being taken arrived
    QList<QByteArray> m_ackPackets;
};

}  // namespace sim
