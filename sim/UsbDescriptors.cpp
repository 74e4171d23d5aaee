/*
 * Builds the dock's descriptor set byte by byte and reads such a set back into pipe directions,
 * stepping from one descriptor to the next by its leading length byte.
 */
#include "sim/UsbDescriptors.h"

namespace sim {

QByteArray kv5DockDescriptors(std::uint16_t maxPacket)
{
    const char lo = static_cast<char>(maxPacket & 0xFF);
    const char hi = static_cast<char>(maxPacket >> 8);
    // 46 is the length of the whole set, 9 + 9 + 4 * 7, so it changes with the endpoints below, as
    // does the 4 in the interface.
    const char configuration[] = {9, 2, 46, 0, 1, 1, 0, char(0x80), 50};
    const char interface[] = {9, 4, 0, 0, 4, char(0xFF), 0, 0, 0};
    QByteArray set;
    set.append(configuration, sizeof configuration);
    set.append(interface, sizeof interface);
    // The order here sets the pipe numbers.
    for (const char address : {char(0x01), char(0x81), char(0x82), char(0x02)}) {
        const char endpoint[] = {7, 5, address, 2, lo, hi, 0};
        set.append(endpoint, sizeof endpoint);
    }
    return set;
}

std::vector<bool> pipeDirections(const QByteArray& descriptors)
{
    std::vector<bool> in;
    const qsizetype size = descriptors.size();
    auto byte = [&descriptors](qsizetype at) { return static_cast<std::uint8_t>(descriptors.at(at)); };
    if (size < 1 || byte(0) == 0)
        return in;
    qsizetype pos = byte(0);  // the first interface follows the configuration
    if (pos + 4 >= size || byte(pos) == 0)
        return in;
    const int count = byte(pos + 4);  // bNumEndpoints
    pos += byte(pos);
    for (int i = 0; i < count; ++i) {
        // A zero length would keep pos on the same descriptor.
        if (pos + 2 >= size || byte(pos) == 0)
            break;
        in.push_back((byte(pos + 2) & 0x80) != 0);
        pos += byte(pos);
    }
    return in;
}

}  // namespace sim
