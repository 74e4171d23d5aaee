#pragma once

#include "dock/TConfigBlock.h"

#include <QByteArray>

#include <array>
#include <cstdint>

// The dock's 504-byte configuration memory, decoded. Numbers travel big-endian;
// Blocks[i] is payload block 3 - i.
struct TDockConfiguration {
    std::uint32_t Long0 = 0;
    std::uint32_t DockSettings = 0;
    std::uint16_t FlashVersion = 0;
    std::uint16_t Word10 = 0;
    std::uint32_t Long12 = 0;
    std::uint32_t Long16 = 0;
    std::uint16_t Word20 = 0;
    std::uint16_t Word22 = 0;
    std::uint16_t Word24 = 0;
    std::array<std::uint8_t, 22> Bytes26{};
    std::uint16_t Mask48 = 0;
    std::uint16_t Word50 = 0;
    std::array<TConfigBlock, 4> Blocks{};
    std::array<std::uint8_t, 26> Bytes292{};
    std::array<std::uint8_t, 50> FillE{};
    std::array<std::uint8_t, 50> FillF{};
    std::array<std::uint8_t, 4> FillG{};
    std::array<std::uint8_t, 4> Bytes422{};
    std::uint32_t Long426 = 0;
    std::uint32_t Long430 = 0;
    std::uint32_t Long434 = 0;

    static constexpr int PayloadSize = 504;

    // Decodes a payload of exactly PayloadSize bytes (the caller checks the size).
    static TDockConfiguration Decode(const QByteArray& Payload);
    // The PayloadSize bytes written back to the dock.
    QByteArray Encode() const;

    bool operator==(const TDockConfiguration&) const = default;
};
