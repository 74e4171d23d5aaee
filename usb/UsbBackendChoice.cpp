#include "usb/UsbBackendChoice.h"

#include "platform/Trace.h"

#ifdef KV5_HAVE_LIBUSB
#include "usb/LibusbUsbDriver.h"
#endif

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace usbbackend {

using platform::UsbDriver;

namespace {

struct Backend {
    QString Name;
    Factory Make;
    bool Automatic = true;
};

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
                                auto Driver = std::make_unique<platform::LibusbUsbDriver>(TDockIdTable::Load(&Errors));
                                if (!Driver->IsAvailable()) {
                                    Why = QStringLiteral("libusb cannot run here: ") + Driver->UnavailableReason();
                                    return nullptr;
                                }
                                // Lines of the table that could not be read also go to the
                                // debug trace, where a caller shows only failures.
                                for (const QString& Error : Errors)
                                    platform::Trace(QStringLiteral("dock id table: ") + Error);
                                if (!Errors.isEmpty())
                                    Why = QStringLiteral("dock id table: ") + Errors.join(QStringLiteral("; "));
                                return Driver;
                            },
                            true});
#endif
    }
};

Registry& TheRegistry()
{
    static Registry R;
    return R;
}

// Lists the devices of several drivers together and routes each handle and
// set to the driver it came from.
class CombinedUsbDriver final : public UsbDriver {
public:
    explicit CombinedUsbDriver(std::vector<std::unique_ptr<UsbDriver>> Parts)
        : FParts(std::move(Parts))
    { }

    DeviceInfoSet GetClassDevices(const QUuid& Guid) override
    {
        std::vector<QByteArray> Paths;
        bool Any = false;
        std::uint32_t Error = platform::USB_ERROR_GEN_FAILURE;
        for (const auto& Part : FParts) {
            const DeviceInfoSet Set = Part->GetClassDevices(Guid);
            if (Set == InvalidSet) {
                Error = platform::GetLastUsbError();
                continue;
            }
            Any = true;
            for (std::uint32_t i = 0; Part->EnumDeviceInterface(Set, i); ++i) {
                QByteArray Path;
                if (Part->GetDeviceInterfacePath(Set, i, Path))
                    Paths.push_back(Path);
                else
                    Paths.push_back(QByteArray());  // listed, but its path cannot be read
            }
            Part->DestroyDeviceInfoList(Set);
        }
        if (!Any) {
            platform::SetLastUsbError(Error);
            return InvalidSet;
        }
        std::lock_guard Lock(FMutex);
        const DeviceInfoSet Set = FNextSet++;
        FSets.emplace(Set, std::move(Paths));
        return Set;
    }

    bool EnumDeviceInterface(DeviceInfoSet Set, std::uint32_t Index) override
    {
        std::lock_guard Lock(FMutex);
        return Member(Set, Index) != nullptr;
    }

    bool GetDeviceInterfacePath(DeviceInfoSet Set, std::uint32_t Index, QByteArray& Path) override
    {
        std::lock_guard Lock(FMutex);
        const QByteArray* Found = Member(Set, Index);
        if (Found == nullptr)
            return false;
        if (Found->isEmpty()) {
            platform::SetLastUsbError(platform::USB_ERROR_INVALID_PARAMETER);
            return false;
        }
        Path = *Found;
        return true;
    }

    void DestroyDeviceInfoList(DeviceInfoSet Set) override
    {
        std::lock_guard Lock(FMutex);
        if (FSets.erase(Set) == 0)
            platform::SetLastUsbError(platform::USB_ERROR_INVALID_HANDLE);
    }

    Handle CreateFile(const QByteArray& Path) override
    {
        // The first driver that opens the path owns the file; a later driver's
        // error is what a caller sees only when no driver knows the path.
        std::uint32_t Error = platform::USB_ERROR_FILE_NOT_FOUND;
        for (const auto& Part : FParts) {
            const Handle Inner = Part->CreateFile(Path);
            if (Inner != InvalidHandle) {
                std::lock_guard Lock(FMutex);
                const Handle Outer = FNextHandle++;
                FFiles.emplace(Outer, std::make_pair(Part.get(), Inner));
                return Outer;
            }
            const std::uint32_t PartError = platform::GetLastUsbError();
            if (PartError != platform::USB_ERROR_FILE_NOT_FOUND)
                Error = PartError;
        }
        platform::SetLastUsbError(Error);
        return InvalidHandle;
    }

    bool DeviceIoControl(Handle File, std::uint32_t Code, std::uint8_t* Buffer, std::uint32_t InSize,
                         std::uint32_t OutSize, std::uint32_t& Returned) override
    {
        Returned = 0;
        const auto [Part, Inner] = Route(File);
        return Part != nullptr && Part->DeviceIoControl(Inner, Code, Buffer, InSize, OutSize, Returned);
    }

    bool ReadFile(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override
    {
        Read = 0;
        const auto [Part, Inner] = Route(File);
        return Part != nullptr && Part->ReadFile(Inner, Data, Length, Read);
    }

    bool WriteFile(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override
    {
        Written = 0;
        const auto [Part, Inner] = Route(File);
        return Part != nullptr && Part->WriteFile(Inner, Data, Length, Written);
    }

    bool CloseHandle(Handle File) override
    {
        std::pair<UsbDriver*, Handle> Target{nullptr, InvalidHandle};
        {
            std::lock_guard Lock(FMutex);
            const auto It = FFiles.find(File);
            if (It != FFiles.end()) {
                Target = It->second;
                FFiles.erase(It);
            }
        }
        if (Target.first == nullptr) {
            platform::SetLastUsbError(platform::USB_ERROR_INVALID_HANDLE);
            return false;
        }
        return Target.first->CloseHandle(Target.second);
    }

    // The files of one driver wait in that driver; files of several drivers
    // (no device has such) wait the default way.
    bool WaitForInput(const Handle* Files, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs) override
    {
        UsbDriver* Part = nullptr;
        std::vector<Handle> Inner;
        Inner.reserve(Count);
        {
            std::lock_guard Lock(FMutex);
            for (std::size_t i = 0; i < Count; ++i) {
                const auto It = FFiles.find(Files[i]);
                if (It == FFiles.end())
                    return true;  // a read fails at once
                if (Part != nullptr && Part != It->second.first)
                    return UsbDriver::WaitForInput(Files, Count, Wake, TimeoutMs);
                Part = It->second.first;
                Inner.push_back(It->second.second);
            }
        }
        if (Part == nullptr)
            return UsbDriver::WaitForInput(Files, Count, Wake, TimeoutMs);
        return Part->WaitForInput(Inner.data(), Inner.size(), Wake, TimeoutMs);
    }

    void WakeInputWaits() override
    {
        for (const auto& Part : FParts)
            Part->WakeInputWaits();
    }

    bool IsSimulated() const override
    {
        for (const auto& Part : FParts) {
            if (!Part->IsSimulated())
                return false;
        }
        return !FParts.empty();
    }

private:
    // With FMutex held.
    const QByteArray* Member(DeviceInfoSet Set, std::uint32_t Index)
    {
        const auto It = FSets.find(Set);
        if (It == FSets.end()) {
            platform::SetLastUsbError(platform::USB_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (Index >= It->second.size()) {
            platform::SetLastUsbError(platform::USB_ERROR_NO_MORE_ITEMS);
            return nullptr;
        }
        return &It->second[Index];
    }

    std::pair<UsbDriver*, Handle> Route(Handle File)
    {
        std::lock_guard Lock(FMutex);
        const auto It = FFiles.find(File);
        if (It == FFiles.end()) {
            platform::SetLastUsbError(platform::USB_ERROR_INVALID_HANDLE);
            return {nullptr, InvalidHandle};
        }
        return It->second;
    }

    std::vector<std::unique_ptr<UsbDriver>> FParts;
    std::mutex FMutex;
    std::map<DeviceInfoSet, std::vector<QByteArray>> FSets;
    std::map<Handle, std::pair<UsbDriver*, Handle>> FFiles;
    DeviceInfoSet FNextSet = 1;
    Handle FNextHandle = 0x100;
};

void Install(std::unique_ptr<UsbDriver> Driver)
{
    Registry& R = TheRegistry();
    std::unique_ptr<UsbDriver> Old;
    {
        std::lock_guard Lock(R.Mutex);
        platform::InstallUsbDriver(Driver.get());
        Old = std::exchange(R.Chosen, std::move(Driver));
    }
}

}  // namespace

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
    QStringList Names{QStringLiteral("auto"), QStringLiteral("none")};
    for (const Backend& B : R.Backends)
        Names.append(B.Name);
    return Names;
}

Choice ChooseUsbBackend(const QString& Option)
{
    Choice Result;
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

    std::vector<Backend> Wanted;
    {
        Registry& R = TheRegistry();
        std::lock_guard Lock(R.Mutex);
        for (const Backend& B : R.Backends) {
            if (Result.Name == QLatin1String("auto") ? B.Automatic : B.Name == Result.Name)
                Wanted.push_back(B);
        }
    }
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
        if (Result.Ok)
            Install(nullptr);
        return Result;
    }
    Install(Made.size() == 1 ? std::move(Made.front()) : CombineUsbDrivers(std::move(Made)));
    Result.Ok = true;
    return Result;
}

void UseUsbDriver(UsbDriver* Driver)
{
    Registry& R = TheRegistry();
    std::unique_ptr<UsbDriver> Old;
    {
        std::lock_guard Lock(R.Mutex);
        platform::InstallUsbDriver(Driver);
        Old = std::move(R.Chosen);
    }
}

std::unique_ptr<UsbDriver> CombineUsbDrivers(std::vector<std::unique_ptr<UsbDriver>> Parts)
{
    return std::make_unique<CombinedUsbDriver>(std::move(Parts));
}

}  // namespace usbbackend
