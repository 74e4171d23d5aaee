#include "dock/ReplyParser.h"

#include "dock/TDockConfiguration.h"

#include <algorithm>

namespace {

const QByteArray EvtMarker = QByteArrayLiteral("EVT");
const QByteArray AckMarker = QByteArrayLiteral("ACK");
const QByteArray NakMarker = QByteArrayLiteral("NAK");

constexpr qsizetype BatteryTextSize = 5;

using Kind = ParsedReply::EventKind;

std::uint8_t ByteAt(const QByteArray& Block, qsizetype Index)
{
    return static_cast<std::uint8_t>(Block.at(Index));
}

// Position of the acknowledgement that carries a whole configuration payload:
// "ACK" followed by exactly 504 bytes to the end of the block, or -1.
qsizetype ConfigurationAckPosition(const QByteArray& Block)
{
    const qsizetype K = Block.size() - TDockConfiguration::PayloadSize - AckMarker.size();
    if (K < 0 || Block.mid(K, AckMarker.size()) != AckMarker)
        return -1;
    return K;
}

// The value of up to four hexadecimal digits; false if Text is not one.
bool ParseHexWord(const QByteArray& Text, std::uint16_t& Value)
{
    if (Text.isEmpty())
        return false;
    std::uint32_t result = 0;
    for (char c : Text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        result = result * 16 + static_cast<std::uint32_t>(digit);
    }
    Value = static_cast<std::uint16_t>(result);
    return true;
}

// The event message at Block[I] ("EVT", type, payload); its payload ends at End.
// A gas reading is reversed in Block itself.
ParsedReply::Event ReadEvent(QByteArray& Block, qsizetype I, qsizetype End)
{
    ParsedReply::Event E;
    const qsizetype TypePos = I + EvtMarker.size();
    if (TypePos >= End)
        return E;  // a marker with nothing after it
    const char T = Block.at(TypePos);
    const qsizetype P = TypePos + 1;
    const bool HasPayloadByte = P < End;

    switch (T) {
    case '0':
        E.Kind = Kind::PumpLowFlow;
        break;
    case '1':
        E.Kind = Kind::InstrumentConnected;
        break;
    case '2':
        E.Kind = Kind::InstrumentDisconnected;
        break;
    case '3':
        if (HasPayloadByte) {
            E.Kind = Kind::TestCompleted;
            E.Value = ByteAt(Block, P);
        }
        break;
    case '4':
        E.Kind = Kind::DeviceInRange;
        break;
    case '5':
        E.Kind = Kind::DeviceRemoved;
        break;
    case '6':
        E.Kind = Kind::FailedToConnect;
        break;
    case '7':
        if (HasPayloadByte) {
            E.Kind = Kind::StateChange;
            E.Value = ByteAt(Block, P);
        }
        break;
    case '8':
        if (HasPayloadByte) {
            E.Kind = Kind::DebugMessage;
            const qsizetype N = ByteAt(Block, P);
            E.Text = Block.mid(P + 1, std::min<qsizetype>(N, End - (P + 1)));
        }
        break;
    case '9': {
        constexpr qsizetype ReadingSize = sizeof(TGasReading);
        if (End - P >= ReadingSize) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(Block.data() + P);
            ReverseBytes(bytes, ReadingSize);
            E.Kind = Kind::GasReading;
            std::copy(bytes, bytes + ReadingSize, E.Reading.Bytes);
        }
        break;
    }
    case 'A':
        if (HasPayloadByte) {
            E.Kind = Kind::DeviceInserted;
            E.Value = static_cast<std::uint8_t>(ByteAt(Block, P) - 48);
        }
        break;
    case 'B':
        if (HasPayloadByte) {
            E.Kind = Kind::SpanCalibration;
            E.Value = ByteAt(Block, P);
            E.Sensors = P + 1 < End ? ByteAt(Block, P + 1) : 0;
        }
        break;
    case 'C':
        E.Kind = Kind::MultipleTCPConnections;
        break;
    case 'D':
        if (HasPayloadByte) {
            E.Kind = Kind::EmailDelivered;
            E.Value = Block.at(P) == '1' ? 1 : 0;
        }
        break;
    case 'E':
        if (HasPayloadByte) {
            // "C" (charging) or "D" (charged), then the voltage in hexadecimal.
            const QByteArray S = Block.mid(P, std::min<qsizetype>(BatteryTextSize, End - P));
            std::uint16_t Voltage = 0;
            if ((S.at(0) == 'C' || S.at(0) == 'D') && ParseHexWord(S.mid(1), Voltage)) {
                E.Kind = Kind::BatteryStatus;
                E.Value = S.at(0) == 'C' ? 1 : 0;
                E.Voltage = Voltage;
            }
        }
        break;
    default:
        break;
    }
    return E;
}

}  // namespace

ParsedReply ParseReply(const QByteArray& Data, std::uint8_t ExpectedAck)
{
    ParsedReply R;
    // A copy of our own: markers are blanked and readings reversed in it.
    QByteArray Block(Data.constData(), Data.size());

    // A configuration payload is binary and may hold any marker; when the block
    // ends with one, the scan stays in front of its acknowledgement.
    const qsizetype ConfigAck = ExpectedAck == ackConfiguration ? ConfigurationAckPosition(Block) : -1;
    const qsizetype ScanEnd = ConfigAck >= 0 ? ConfigAck : Block.size();

    while (R.Events.size() < ParsedReply::MaxEvents) {
        const qsizetype I = Block.indexOf(EvtMarker);
        if (I < 0 || I + EvtMarker.size() > ScanEnd)
            break;
        R.Events.append(ReadEvent(Block, I, ScanEnd));
        Block[I] = ' ';  // the next search finds the next marker
    }

    const qsizetype K = ConfigAck >= 0 ? ConfigAck : Block.indexOf(AckMarker);
    if (K >= 0) {
        R.Reply = ParsedReply::Outcome::Ack;
        R.AckPayload = Block.mid(K + AckMarker.size());
    } else if (Block.contains(NakMarker)) {
        R.Reply = ParsedReply::Outcome::Nak;
    }
    return R;
}
