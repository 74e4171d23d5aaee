#pragma once

// Byte blocks for tests that write binary data out by value.

#include <QByteArray>

#include <initializer_list>

// Bytes by value, for blocks holding binary data.
inline QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Bytes 1..14: a gas reading as it arrives, before it is turned round.
inline QByteArray GasBytes()
{
    QByteArray out;
    for (int i = 1; i <= 14; ++i)
        out.append(static_cast<char>(i));
    return out;
}

// part, times over: a block of many events of one type.
inline QByteArray Repeat(const QByteArray& part, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}
