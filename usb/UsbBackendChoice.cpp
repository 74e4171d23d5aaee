/*
 * Decides which USB driver the program runs on and installs it. A registry holds named factories;
 * ChooseUsbBackend selects among them by name or by "auto", runs the selected ones, and installs a
 * lone driver directly or several behind one CombinedUsbDriver. The combined driver remembers
 * which part listed a path and gives out handles of its own, so that later calls reach the part
 * that holds the device or pipe. The registry's mutex covers the backend list and the ownership of
 * the installed driver, while factories run outside it.
 */
#include "usb/UsbBackendChoice.h"

#include "platform/Trace.h"

#ifdef KV5_HAVE_LIBUSB
#include "usb/LibusbUsbDriver.h"
#endif
#ifdef KV5_HAVE_SIMULATED_USB
#include "usb/SimulatedUsbDriver.h"
#endif

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kv5usb {

using kv5usb::UsbDriver;

namespace {

// Make returns null when the driver cannot run, with the reason in its string argument; text
// beside a working driver is a warning.
struct Backend {
    QString Name;
    Factory Make;
    // When false, "auto" passes this backend over and it is made only if asked for by name.
    bool Automatic = true;
};

// Mutex guards both members. The order of Backends is the order in which their drivers are made,
// and so the order in which a combined driver lists their devices.
struct Registry {
    std::mutex Mutex;
    std::vector<Backend> Backends;
    std::unique_ptr<UsbDriver> Chosen;  // the driver ChooseUsbBackend made, while installed

    Registry()
    {
#ifdef KV5_HAVE_LIBUSB
        Backends.push_back({QStringLiteral("libusb"),
                            [](QString& Why) -> std::unique_ptr<UsbDriver> {
                                QStringList Errors;
                                auto Driver = std::make_unique<kv5usb::LibusbUsbDriver>(DockIdTable::Load(&Errors));
                                if (!Driver->IsAvailable()) {
                                    Why = QStringLiteral("libusb cannot run here: ") + Driver->UnavailableReason();
                                    return nullptr;
                                }
                                // Lines of the table that could not be read also go to the
                                // debug trace, where a caller shows only failures.
                                for (const QString& Error : Errors)
                                    platform::Trace(QStringLiteral("dock id table: ") + Error);
                                // Set although a driver is returned: ChooseUsbBackend adds the
                                // text to the result's message and still uses the driver.
                                if (!Errors.isEmpty())
                                    Why = QStringLiteral("dock id table: ") + Errors.join(QStringLiteral("; "));
                                return Driver;
                            },
                            true});
#endif
#ifdef KV5_HAVE_SIMULATED_USB
        // Simulated docks that other processes publish (kv5-dock-sim --usb),
        // listed after real ones; with none published it lists nothing.
        Backends.push_back(
            {QStringLiteral("sim"),
             [](QString&) -> std::unique_ptr<UsbDriver> { return std::make_unique<kv5usb::SimulatedUsbDriver>(); },
             true});
#endif
    }
};

Registry& TheRegistry()
{
    // Built on the first call, so code that registers a backend during static initialisation finds
    // the registry ready.
    static Registry R;
    return R;
}

// Lists the devices of several drivers together and routes each device and
// pipe to the driver that listed it.
class CombinedUsbDriver final : public UsbDriver {
public:
    explicit CombinedUsbDriver(std::vector<std::unique_ptr<UsbDriver>> Parts)
        : FParts(std::move(Parts))
    { }

    // One part that can enumerate is enough for success, so a failing backend does not hide the
    // docks of the others. When all fail, the caller gets the error of the last one.
    bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) override
    {
        Paths.clear();
        bool Any = false;
        std::uint32_t Error = kv5usb::USB_ERROR_GEN_FAILURE;
        // Gathered first and stored in FOwners at the end, so that FMutex is not held while the
        // drivers enumerate.
        std::vector<std::pair<QByteArray, UsbDriver*>> Listed;
        for (const auto& Part : FParts) {
            QList<QByteArray> PartPaths;
            if (!Part->ListInterfaces(Guid, PartPaths)) {
                Error = kv5usb::GetLastUsbError();
                continue;
            }
            Any = true;
            for (const QByteArray& Path : PartPaths) {
                Paths.append(Path);
                Listed.emplace_back(Path, Part.get());
            }
        }
        if (!Any) {
            kv5usb::SetLastUsbError(Error);
            return false;
        }
        std::lock_guard Lock(FMutex);
        // Entries are overwritten but not removed, so a device missing from a later listing still
        // has its owner. If two parts list the same path, the later part takes it.
        for (auto& [Path, Part] : Listed)
            FOwners[Path] = Part;
        return true;
    }

    InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                 std::uint32_t Size, std::uint32_t& Returned) override
    {
        Returned = 0;
        InfoResult Result = InfoResult::OpenFailed;
        std::uint32_t Error = kv5usb::USB_ERROR_FILE_NOT_FOUND;
        for (UsbDriver* Part : Candidates(DevicePath)) {
            Result = Part->ReadDescriptorSet(DevicePath, Code, Buffer, Size, Returned);
            Error = kv5usb::GetLastUsbError();
            // Only "not found" passes the request on. Any other outcome means that this part knows
            // the device, and asking further would bury its answer or its error.
            if (Result != InfoResult::OpenFailed || Error != kv5usb::USB_ERROR_FILE_NOT_FOUND)
                break;
        }
        kv5usb::SetLastUsbError(Error);
        return Result;
    }

    Handle OpenPipe(const QByteArray& PipePath) override
    {
        // The driver that listed the device owns its pipes; a path no driver
        // listed goes to each in turn, and a later driver's error is what a
        // caller sees only when no driver knows the path.
        QByteArray DevicePath;
        if (kv5usb::ParsePipePath(PipePath, DevicePath) < 0)
            DevicePath.clear();
        std::uint32_t Error = kv5usb::USB_ERROR_FILE_NOT_FOUND;
        for (UsbDriver* Part : Candidates(DevicePath)) {
            const Handle Inner = Part->OpenPipe(PipePath);
            if (Inner != InvalidHandle) {
                std::lock_guard Lock(FMutex);
                // Parts number their handles independently, so two of them could return the same
                // value. The outer number keeps them apart: the first pipe opened gets 0x100, the
                // next 0x101, and a number is not used again after a close.
                const Handle Outer = FNextHandle++;
                FFiles.emplace(Outer, std::make_pair(Part, Inner));
                return Outer;
            }
            const std::uint32_t PartError = kv5usb::GetLastUsbError();
            // "Not found" does not replace an error that says more: if one part is refused access
            // and the next does not know the path, the caller sees the refusal.
            if (PartError != kv5usb::USB_ERROR_FILE_NOT_FOUND)
                Error = PartError;
        }
        kv5usb::SetLastUsbError(Error);
        return InvalidHandle;
    }

    bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override
    {
        Read = 0;
        const auto [Part, Inner] = Route(Pipe);
        return Part != nullptr && Part->ReadPipe(Inner, Data, Length, Read);
    }

    bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override
    {
        Written = 0;
        const auto [Part, Inner] = Route(Pipe);
        return Part != nullptr && Part->WritePipe(Inner, Data, Length, Written);
    }

    bool ClosePipe(Handle Pipe) override
    {
        std::pair<UsbDriver*, Handle> Target{nullptr, InvalidHandle};
        {
            std::lock_guard Lock(FMutex);
            const auto It = FFiles.find(Pipe);
            if (It != FFiles.end()) {
                Target = It->second;
                // Removed before the part closes its handle, so a second close, or a read begun
                // later, fails as an invalid handle instead of reaching an inner handle that the
                // part may have given out again.
                FFiles.erase(It);
            }
        }
        if (Target.first == nullptr) {
            kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_HANDLE);
            return false;
        }
        return Target.first->ClosePipe(Target.second);
    }

    // The pipes of one driver wait in that driver; pipes of several drivers
    // (no device has such) wait the default way.
    bool WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs) override
    {
        UsbDriver* Part = nullptr;
        std::vector<Handle> Inner;
        Inner.reserve(Count);
        {
            std::lock_guard Lock(FMutex);
            for (std::size_t i = 0; i < Count; ++i) {
                const auto It = FFiles.find(Pipes[i]);
                if (It == FFiles.end())
                    return true;  // a read fails at once
                if (Part != nullptr && Part != It->second.first)
                    return UsbDriver::WaitForInput(Pipes, Count, Wake, TimeoutMs);
                Part = It->second.first;
                Inner.push_back(It->second.second);
            }
        }
        // Reached only with a Count of 0, as any known pipe sets Part; with no part to ask, the
        // base class does the waiting.
        if (Part == nullptr)
            return UsbDriver::WaitForInput(Pipes, Count, Wake, TimeoutMs);
        // The part knows only its own handles, hence the translated list. The lock is released by
        // now, so other threads can open and close pipes during the wait.
        return Part->WaitForInput(Inner.data(), Inner.size(), Wake, TimeoutMs);
    }

    void WakeInputWaits() override
    {
        // Which part a thread is waiting in is not recorded, so all of them are woken.
        for (const auto& Part : FParts)
            Part->WakeInputWaits();
    }

    // Only the driver that listed the device can say; a device no driver
    // listed counts as real.
    bool IsSimulated(const QByteArray& DevicePath) const override
    {
        UsbDriver* Owner = nullptr;
        {
            std::lock_guard Lock(FMutex);
            const auto It = FOwners.find(DevicePath);
            if (It != FOwners.end())
                Owner = It->second;
        }
        return Owner != nullptr && Owner->IsSimulated(DevicePath);
    }

private:
    // The drivers to try for a device: the one that listed it, else all.
    std::vector<UsbDriver*> Candidates(const QByteArray& DevicePath)
    {
        {
            std::lock_guard Lock(FMutex);
            const auto It = FOwners.find(DevicePath);
            if (It != FOwners.end())
                return {It->second};
        }
        // Without a recorded owner the parts are tried in the order of FParts.
        std::vector<UsbDriver*> All;
        for (const auto& Part : FParts)
            All.push_back(Part.get());
        return All;
    }

    // Returns a copy of the entry, so the caller does its transfer after the lock is released and
    // a slow read does not hold up other pipes. For an unknown handle the part is null and the
    // last error is already set, so callers just return false.
    std::pair<UsbDriver*, Handle> Route(Handle Pipe)
    {
        std::lock_guard Lock(FMutex);
        const auto It = FFiles.find(Pipe);
        if (It == FFiles.end()) {
            kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_HANDLE);
            return {nullptr, InvalidHandle};
        }
        return It->second;
    }

    // Owns the drivers that FOwners and FFiles point to. It does not change after construction, so
    // those raw pointers hold for the life of this object.
    std::vector<std::unique_ptr<UsbDriver>> FParts;
    // Guards FOwners, FFiles and FNextHandle; mutable because IsSimulated is const and locks it
    // too.
    mutable std::mutex FMutex;
    std::map<QByteArray, UsbDriver*> FOwners;  // every device path a part listed, with that part
    std::map<Handle, std::pair<UsbDriver*, Handle>> FFiles;
    Handle FNextHandle = 0x100;
};

void Install(std::unique_ptr<UsbDriver> Driver)
{
    Registry& R = TheRegistry();
    // Declared outside the locked block so that the previous driver is destroyed last, once the
    // new one is current and the mutex is free. Nothing may still be using the previous driver or
    // its pipes at that point.
    std::unique_ptr<UsbDriver> Old;
    {
        std::lock_guard Lock(R.Mutex);
        kv5usb::InstallUsbDriver(Driver.get());
        Old = std::exchange(R.Chosen, std::move(Driver));
    }
}

}  // namespace

// Registering a name again replaces the earlier entry and moves it to the end of the list; a
// driver already made from it stays installed. Name should be in lower case, since
// ChooseUsbBackend lowers the requested name and compares exactly.
void RegisterUsbBackend(const QString& Name, Factory Make, bool Automatic)
{
    Registry& R = TheRegistry();
    std::lock_guard Lock(R.Mutex);
    std::erase_if(R.Backends, [&Name](const Backend& B) { return B.Name == Name; });
    R.Backends.push_back({Name, std::move(Make), Automatic});
}

QStringList UsbBackendNames()
{
    Registry& R = TheRegistry();
    std::lock_guard Lock(R.Mutex);
    // These two are not registry entries; ChooseUsbBackend handles them itself.
    QStringList Names{QStringLiteral("auto"), QStringLiteral("none")};
    for (const Backend& B : R.Backends)
        Names.append(B.Name);
    return Names;
}

Choice ChooseUsbBackend(const QString& Option)
{
    Choice Result;
    // An Option of " SIM " becomes "sim"; a blank one gives way to the environment variable, and a
    // blank variable to "auto".
    Result.Name = Option.trimmed().toLower();
    if (Result.Name.isEmpty())
        Result.Name = qEnvironmentVariable("KV5_USB_BACKEND").trimmed().toLower();
    if (Result.Name.isEmpty())
        Result.Name = QStringLiteral("auto");

    if (Result.Name == QLatin1String("none")) {
        Install(nullptr);
        Result.Ok = true;
        return Result;
    }

    // Copies, so that the factories run without the mutex, which is not recursive: a factory may
    // then use the registry itself, and the error message below can call UsbBackendNames.
    std::vector<Backend> Wanted;
    {
        Registry& R = TheRegistry();
        std::lock_guard Lock(R.Mutex);
        for (const Backend& B : R.Backends) {
            if (Result.Name == QLatin1String("auto") ? B.Automatic : B.Name == Result.Name)
                Wanted.push_back(B);
        }
    }
    // An unknown name returns before anything is installed, so the current driver stays. "auto"
    // with no backends goes on and ends as no USB.
    if (Wanted.empty() && Result.Name != QLatin1String("auto")) {
        Result.Message = QStringLiteral("unknown USB backend \"%1\" (choose one of: %2)")
                             .arg(Result.Name, UsbBackendNames().join(QStringLiteral(", ")));
        return Result;
    }

    std::vector<std::unique_ptr<UsbDriver>> Made;
    QStringList Notes;
    for (const Backend& B : Wanted) {
        QString Why;
        std::unique_ptr<UsbDriver> Driver = B.Make(Why);
        if (!Why.isEmpty())
            Notes.append(B.Name + QStringLiteral(": ") + Why);
        if (Driver == nullptr)
            continue;
        Made.push_back(std::move(Driver));
        Result.Backends.append(B.Name);
    }
    Result.Message = Notes.join(QStringLiteral("; "));

    if (Made.empty()) {
        // "auto" with nothing that can run is no USB, not a failure.
        Result.Ok = Result.Name == QLatin1String("auto");
        // A backend asked for by name that cannot run leaves the earlier driver in place; only
        // "auto" replaces it with none.
        if (Result.Ok)
            Install(nullptr);
        return Result;
    }
    // A lone driver needs no routing, so callers work with its own handles.
    Install(Made.size() == 1 ? std::move(Made.front()) : CombineUsbDrivers(std::move(Made)));
    Result.Ok = true;
    return Result;
}

// The caller keeps ownership of Driver and must keep it alive while it is installed. A driver that
// ChooseUsbBackend made earlier is destroyed here, after the replacement and outside the lock.
void UseUsbDriver(UsbDriver* Driver)
{
    Registry& R = TheRegistry();
    std::unique_ptr<UsbDriver> Old;
    {
        std::lock_guard Lock(R.Mutex);
        kv5usb::InstallUsbDriver(Driver);
        Old = std::move(R.Chosen);
    }
}

// Parts must hold no null pointers, as they are called without a check. Their order sets the
// listing order and which driver is tried first for a path that none has listed.
std::unique_ptr<UsbDriver> CombineUsbDrivers(std::vector<std::unique_ptr<UsbDriver>> Parts)
{
    return std::make_unique<CombinedUsbDriver>(std::move(Parts));
}

}  // namespace kv5usb
