/*
 * Fills the image from a seeded linear congruential generator, then writes the header over that
 * filler, so the same seed repeats the same bytes.
 */
#include "tools/FirmwareImage.h"

#include "dock/FlashFileHeader.h"

QByteArray FirmwareImage::Build() const
{
    QByteArray image(Size, '\0');
    std::uint32_t state = Seed;
    for (char& byte : image) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<char>(state >> 23);
    }
    FlashFileHeader header;
    header.Version = Version;
    header.Marker = Marker ? FlashFileHeader::Kv5Marker : 0;
    header.DateText = DateText;
    header.WriteInto(image);
    return image;
}
