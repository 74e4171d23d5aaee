/*
 * Picks one of two embedded resources by link type and reads at most KernelSize bytes, so a
 * shorter resource comes back short.
 */
#include "dock/KernelImage.h"

#include "dock/TVeltronaKV5Dock.h"

#include <QFile>

namespace {

const char* const UsbKernelResource = ":/kernels/KERNEL";
const char* const TcpKernelResource = ":/kernels/KV5TCPKERNEL";

}  // namespace

QByteArray KernelImageFor(bool Usb)
{
    QFile File(QString::fromLatin1(Usb ? UsbKernelResource : TcpKernelResource));
    if (!File.open(QIODevice::ReadOnly))
        return {};
    return File.read(TVeltronaKV5Dock::KernelSize);
}
