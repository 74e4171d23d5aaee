#pragma once

#include <QObject>

namespace platform {

// An event holds at most one handler: assigning one replaces whatever was
// assigned before.
template <typename Sender, typename Signal, typename Receiver, typename Slot>
QMetaObject::Connection AssignHandler(Sender* sender, Signal signal, const Receiver* receiver, Slot slot)
{
    QObject::disconnect(sender, signal, nullptr, nullptr);
    return QObject::connect(sender, signal, receiver, slot);
}

template <typename Sender, typename Signal>
void ClearHandler(Sender* sender, Signal signal)
{
    QObject::disconnect(sender, signal, nullptr, nullptr);
}

}  // namespace platform
