#pragma once

#include <array>
#include <cstdint>

// One 60-byte block of the dock's configuration memory. The three arrays are
// held last-first: element j of BlockBytes50 is block byte 59 - j, of
// BlockBytes40 block byte 49 - j, and of BlockWords the number at block bytes
// 38 - 2j (high) and 39 - 2j (low).
struct TConfigBlock {
    std::array<std::uint8_t, 10> BlockBytes50{};
    std::array<std::uint8_t, 10> BlockBytes40{};
    std::array<std::uint16_t, 10> BlockWords{};
    std::uint16_t BlockWord17 = 0;
    std::uint8_t BlockByte19 = 0;
    std::uint8_t BlockByte16 = 0;
    std::array<std::uint8_t, 16> BlockText{};

    static constexpr int Size = 60;

    bool operator==(const TConfigBlock&) const = default;
};
