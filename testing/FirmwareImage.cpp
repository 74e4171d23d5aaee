/*
 * Fills an image with bytes that depend only on Seed, then writes version, marker and date over
 * them at fixed offsets.
 */
#include "testing/FirmwareImage.h"

QByteArray FirmwareImage::Build() const
{
    QByteArray image(Size, '\0');
    std::uint32_t state = Seed;
    for (char& byte : image) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<char>(state >> 23);
    }
    // Writes past the end are dropped, so a small Size keeps its length.
    auto put = [&image](int offset, std::uint8_t value) {
        if (offset < image.size())
            image[offset] = static_cast<char>(value);
    };
    // High byte first: 0x0102 puts 1 at 2000 and 2 at 2001.
    put(2000, static_cast<std::uint8_t>(Version >> 8));
    put(2001, static_cast<std::uint8_t>(Version & 0xFF));
    put(2002, Marker ? 0x8C : 0x00);
    put(2003, Marker ? 0xA0 : 0x00);
    const QByteArray date = DateText.left(36);
    for (int i = 0; i < date.size(); ++i)
        put(2012 + i, static_cast<std::uint8_t>(date.at(i)));
    // Ends the text; a full 36 characters put this zero at 2048.
    put(2012 + static_cast<int>(date.size()), 0);
    return image;
}
