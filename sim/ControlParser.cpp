/*
 * Splits a control byte stream into whole commands by looking up each 3-byte code in a fixed table
 * of payload lengths. feed() joins new bytes to those left over, cuts off what is complete and
 * keeps the rest in m_buffer for the next call.
 */
#include "sim/ControlParser.h"

#include <array>
#include <utility>

namespace sim {

namespace {

struct CommandShape {
    const char* code;
    qsizetype payload;
};

// LCD carries a line digit plus 16 characters, RLC a line digit,
// STC the 7 clock bytes, WEE the whole 504-byte configuration memory.
constexpr std::array<CommandShape, 13> kCommands{{
    {"ADC", 0},
    {"LCD", 17},
    {"RLC", 1},
    {"STC", 7},
    {"GFD", 0},
    {"TEM", 0},
    {"REE", 0},
    {"WEE", 504},
    {"LDK", 0},
    {"PGR", 0},
    {"LKR", 0},
    {"ERS", 0},
    {"RST", 0},
}};

// The size test comes first because the comparison below always reads three characters of the
// table's code.
const CommandShape* findShape(QByteArrayView code)
{
    if (code.size() != ControlParser::kCodeLength)
        return nullptr;
    for (const CommandShape& shape : kCommands) {
        if (code == QByteArrayView(shape.code, ControlParser::kCodeLength))
            return &shape;
    }
    return nullptr;
}

}  // namespace

qsizetype ControlParser::payloadLength(QByteArrayView code)
{
    const CommandShape* shape = findShape(code);
    return shape ? shape->payload : 0;
}

bool ControlParser::isKnownCode(QByteArrayView code)
{
    return findShape(code) != nullptr;
}

QList<QByteArray> ControlParser::feed(QByteArrayView bytes)
{
    m_buffer.append(bytes);

    QList<QByteArray> commands;
    qsizetype offset = 0;
    while (m_buffer.size() - offset >= kCodeLength) {
        const QByteArrayView code(m_buffer.constData() + offset, kCodeLength);
        const qsizetype length = kCodeLength + payloadLength(code);
        // With "STC" and 4 of its 7 clock bytes, 7 bytes are there and 10 are needed, so all 7
        // stay buffered.
        if (m_buffer.size() - offset < length)
            break;
        commands.append(m_buffer.mid(offset, length));
        offset += length;
    }
    // Removed once, after the loop, because offset counts from the old start of the buffer.
    m_buffer.remove(0, offset);
    return commands;
}

void ControlParser::reset()
{
    m_buffer.clear();
}

}  // namespace sim
