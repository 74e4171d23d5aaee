#pragma once

#include <QByteArray>

#include <cstdint>

// Builds firmware files for the KV5 dock: 131,072 bytes with the version
// (big-endian) at 2000, the type marker 0x8C 0xA0 at 2002 and the date text,
// zero-ended, at 2012. Everything else is deterministic filler from Seed, so
// two images with different seeds differ throughout.
struct FirmwareImage {
    std::uint16_t Version = 100;
    QByteArray DateText = "Jan 01 2025 00:00:00";
    bool Marker = true;
    std::uint32_t Seed = 1;
    int Size = 131072;

    QByteArray Build() const;
};
