/*
 * Keeps the process-wide pointer to the installed USB driver and the parts shared around it: a
 * fallback driver, a last error per thread, error texts and the pipe path format. Callers fetch
 * the driver through CurrentUsbDriver, which yields the fallback while the pointer is null. A
 * failing call leaves its code in the calling thread's slot, where GetLastUsbError picks it up and
 * SystemErrorText can turn it into text. MakePipePath and ParsePipePath are inverses, and the
 * parser relies on the maker to reject other spellings.
 */
#include "usb/UsbDriver.h"

#include "platform/Wait.h"

#include <algorithm>
#include <atomic>

namespace kv5usb {

namespace {

// Stands in while no driver is installed: the class query succeeds and finds
// nothing, and no path can be opened.
class NullUsbDriver final : public UsbDriver {
public:
    bool ListInterfaces(const QUuid&, QList<QByteArray>& Paths) override
    {
        // The caller's list may still hold paths from an earlier scan, so it is emptied even
        // though nothing is added.
        Paths.clear();
        return true;
    }

    InfoResult ReadDescriptorSet(const QByteArray&, std::uint32_t, std::uint8_t*, std::uint32_t,
                                 std::uint32_t& Returned) override
    {
        Returned = 0;
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InfoResult::OpenFailed;
    }

    Handle OpenPipe(const QByteArray&) override
    {
        SetLastUsbError(USB_ERROR_FILE_NOT_FOUND);
        return InvalidHandle;
    }

    // OpenPipe hands out no valid handle, so whatever arrives here is unknown. Returning true with
    // 0 bytes would instead mean an open pipe with nothing waiting.
    bool ReadPipe(Handle, std::uint8_t*, std::uint32_t, std::uint32_t& Read) override
    {
        Read = 0;
        SetLastUsbError(USB_ERROR_INVALID_HANDLE);
        return false;
    }

    bool WritePipe(Handle, const std::uint8_t*, std::uint32_t, std::uint32_t& Written) override
    {
        Written = 0;
        SetLastUsbError(USB_ERROR_INVALID_HANDLE);
        return false;
    }

    bool ClosePipe(Handle) override
    {
        SetLastUsbError(USB_ERROR_INVALID_HANDLE);
        return false;
    }
};

NullUsbDriver gNullDriver;
// Not owned: installing another driver does not delete the previous one, so whoever installs a
// driver keeps it alive while threads may still use it.
std::atomic<UsbDriver*> gDriver{nullptr};

// One slot per thread, so a failure on a polling thread cannot overwrite the code the owning
// thread is about to read. Success does not reset it, so it means something only right after a
// failed call.
thread_local std::uint32_t tLastError = USB_ERROR_SUCCESS;

}  // namespace

UsbDriver& CurrentUsbDriver()
{
    // Pairs with the release store in InstallUsbDriver: a thread that sees the new pointer also
    // sees the driver fully constructed.
    UsbDriver* Driver = gDriver.load(std::memory_order_acquire);
    return Driver != nullptr ? *Driver : gNullDriver;
}

void InstallUsbDriver(UsbDriver* Driver)
{
    gDriver.store(Driver, std::memory_order_release);
}

bool UsbDriver::WaitForInput(const Handle* /*Pipes*/, std::size_t /*Count*/, const std::atomic<bool>& Wake,
                             int TimeoutMs)
{
    // With no time left the result is the flag itself: true for a wake, false for a time-out.
    if (Wake.load() || TimeoutMs <= 0)
        return Wake.load();
    // Sleeps 1 ms even when TimeoutMs is 50, then returns true without knowing whether data came,
    // so the caller tries a read.
    platform::Sleep(std::min(TimeoutMs, 1));
    return true;
}

std::uint32_t GetLastUsbError()
{
    return tLastError;
}

void SetLastUsbError(std::uint32_t Code)
{
    tLastError = Code;
}

QString SystemErrorText(std::uint32_t Code)
{
    const char* Text = nullptr;
    switch (Code) {
    case 0:
        Text = "The operation completed successfully.";
        break;
    case 1:
        Text = "Incorrect function.";
        break;
    case 2:
        Text = "The system cannot find the file specified.";
        break;
    case 3:
        Text = "The system cannot find the path specified.";
        break;
    case 4:
        Text = "The system cannot open the file.";
        break;
    case 5:
        Text = "Access is denied.";
        break;
    case 6:
        Text = "The handle is invalid.";
        break;
    case 8:
        Text = "Not enough memory resources are available to process this command.";
        break;
    case 13:
        Text = "The data is invalid.";
        break;
    case 21:
        Text = "The device is not ready.";
        break;
    case 22:
        Text = "The device does not recognize the command.";
        break;
    case 23:
        Text = "Data error (cyclic redundancy check).";
        break;
    case 31:
        Text = "A device attached to the system is not functioning.";
        break;
    case 32:
        Text = "The process cannot access the file because it is being used by another process.";
        break;
    case 50:
        Text = "The request is not supported.";
        break;
    case 87:
        Text = "The parameter is incorrect.";
        break;
    case 121:
        Text = "The semaphore timeout period has expired.";
        break;
    case 122:
        Text = "The data area passed to a system call is too small.";
        break;
    case 234:
        Text = "More data is available.";
        break;
    case 259:
        Text = "No more data is available.";
        break;
    case 995:
        Text = "The I/O operation has been aborted because of either a thread exit or an application request.";
        break;
    case 997:
        Text = "Overlapped I/O operation is in progress.";
        break;
    case 1167:
        Text = "The device is not connected.";
        break;
    case 1168:
        Text = "Element not found.";
        break;
    case 1450:
        Text = "Insufficient system resources exist to complete the requested service.";
        break;
    case 1460:
        Text = "This operation returned because the timeout period expired.";
        break;
    case 1784:
        Text = "The supplied user buffer is not valid for the requested operation.";
        break;
    default:
        return QString();
    }
    // The system's texts end in a carriage return and line feed.
    return QString::fromLatin1(Text) + QStringLiteral("\r\n");
}

QByteArray MakePipePath(const QByteArray& Device, int Number)
{
    // Pipe 10 becomes "0A" and 129 becomes "81". The width is a minimum, so 256 gives "100" uncut.
    return Device + QByteArrayLiteral("\\\\PIPE") + QByteArray::number(Number, 16).toUpper().rightJustified(2, '0');
}

int ParsePipePath(const QByteArray& Path, QByteArray& Device)
{
    static const QByteArray Marker = QByteArrayLiteral("\\\\PIPE");
    // Searches from the end, so a marker inside the device part stays in that part.
    const qsizetype At = Path.lastIndexOf(Marker);
    if (At < 0)
        return -1;
    const QByteArray Digits = Path.mid(At + Marker.size());
    if (Digits.size() < 2)
        return -1;
    // toInt alone would also take lower-case digits or a "0x" prefix, which MakePipePath never
    // writes.
    for (char c : Digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return -1;
    }
    bool Ok = false;
    const int Number = Digits.toInt(&Ok, 16);
    const QByteArray Base = Path.left(At);
    // Rebuilding the path rejects extra leading zeros: "001" parses to 1, which is written "01"
    // and differs. Ok is false when the digits overflow an int. Device is assigned only after this
    // check, so a failed parse leaves it unchanged.
    if (!Ok || MakePipePath(Base, Number) != Path)
        return -1;
    Device = Base;
    return Number;
}

}  // namespace kv5usb
