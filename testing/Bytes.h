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

// part, times over: a block of many events of one type.
inline QByteArray Repeat(const QByteArray& part, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}
