#pragma once

// Devices the USB tests plug into the virtual bus: their paths and the
// descriptor sets they report.

#include <QByteArray>

#include <cstdint>

inline const QByteArray Dock1 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0001#{d9a037fa-4214-4a73-8055-cd99eded50d})");
inline const QByteArray Dock2 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0002#{d9a037fa-4214-4a73-8055-cd99eded50d})");
inline const QByteArray Dock3 =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0005#kv5-0003#{d9a037fa-4214-4a73-8055-cd99eded50d})");
inline const QByteArray ZrtUnit =
    QByteArrayLiteral(R"(\\?\usb#vid_1cbe&pid_0009#zrt-0001#{2c831e0d-e8e9-476a-99f5-6954e3475e6b})");

// One configuration with one interface of Count bulk endpoints, alternately
// OUT and IN: endpoint i is IN at 0x80 | i when i is odd, else OUT at
// i + OutOffset.
inline QByteArray BulkInterfaceDescriptors(int Count, int MaxPacket, int OutOffset)
{
    const int Total = 9 + 9 + 7 * Count;
    const char Configuration[] = {9, 2, char(Total & 0xFF), char(Total >> 8), 1, 1, 0, char(0x80), 50};
    const char Interface[] = {9, 4, 0, 0, char(Count), char(0xFF), 0, 0, 0};
    QByteArray Set(Configuration, sizeof Configuration);
    Set.append(Interface, sizeof Interface);
    for (int i = 0; i < Count; ++i) {
        const char Address = char(i % 2 ? 0x80 | i : i + OutOffset);
        const char Endpoint[] = {7, 5, Address, 2, char(MaxPacket & 0xFF), char(MaxPacket >> 8), 0};
        Set.append(Endpoint, sizeof Endpoint);
    }
    return Set;
}
