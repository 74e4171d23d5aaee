#pragma once

#include <QByteArray>

// The boot kernel LoadKernel sends: the USB kernel ("KERNEL") or the Ethernet
// kernel ("KV5TCPKERNEL"), up to 4,096 bytes; empty when it cannot be read.
// The one place the kernel bytes come from.
QByteArray KernelImageFor(bool Usb);
