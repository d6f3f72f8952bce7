// The USB layer on WinUSB. Devices bound to the WinUSB driver are found
// through SetupAPI: the present USB devices whose hardware ids match, whose
// service is WinUSB, by the device interface that their "DeviceInterfaceGUIDs"
// registry value names. Every transfer is overlapped, so a wait can end on
// a timeout and a running transfer can be cancelled from another thread.
// The system reports no arrivals and removals to this layer (no hot-plug).
#include "platform/usb.h"

#include "platform/utf.h"

#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

namespace hublane::usb {

namespace {

// ERROR_OPERATION_ABORTED reads as Cancelled here; Run turns it into TimedOut when its own time
// limit caused the abort.
UsbStatus ErrorStatus(DWORD error) noexcept
{
    switch (error) {
    case ERROR_SUCCESS: return UsbStatus::Ok;
    case ERROR_INVALID_PARAMETER: return UsbStatus::InvalidArgument;
    case ERROR_ACCESS_DENIED: return UsbStatus::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return UsbStatus::Busy;
    case ERROR_SEM_TIMEOUT: return UsbStatus::TimedOut;
    case ERROR_OPERATION_ABORTED: return UsbStatus::Cancelled;
    case ERROR_GEN_FAILURE: return UsbStatus::Stall;  // WinUSB's word for a stalled pipe
    case ERROR_MORE_DATA: return UsbStatus::Overflow;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_NO_SUCH_DEVINST: return UsbStatus::Disconnected;
    case ERROR_NOT_SUPPORTED: return UsbStatus::Unsupported;
    default: return UsbStatus::Failed;
    }
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" to a GUID.
bool ParseGuid(const wchar_t* text, GUID& guid)
{
    unsigned long a = 0;
    // The fields are scanned into full-sized integers because %x writes an unsigned int; aimed
    // straight at the 16-bit and 8-bit members of the GUID it would write past them. The widths in
    // the format keep each value small enough to narrow.
    unsigned b = 0, c = 0, d[8] = {};
    if (std::swscanf(text, L"{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                     &d[4], &d[5], &d[6], &d[7]) != 11) {
        return false;
    }
    guid.Data1 = a;
    guid.Data2 = static_cast<unsigned short>(b);
    guid.Data3 = static_cast<unsigned short>(c);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<unsigned char>(d[i]);
    }
    return true;
}

// A device's registry text property (hardware ids, service), empty on failure.
std::wstring DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property)
{
    wchar_t buffer[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr)) {
        return {};
    }
    return buffer;
}

// The device interface paths of a WinUSB device.
std::vector<std::wstring> InterfacePaths(HDEVINFO set, SP_DEVINFO_DATA& info)
{
    std::vector<std::wstring> paths;
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return paths;
    }
    wchar_t guids[512] = {};
    // Holds back two characters of the zeroed buffer. They end both the last string and the list,
    // so the loop below stops even when the stored value has no terminators.
    DWORD size = sizeof guids - 2 * sizeof(wchar_t);
    LONG read =
        RegQueryValueExW(key, L"DeviceInterfaceGUIDs", nullptr, nullptr, reinterpret_cast<BYTE*>(guids), &size);
    if (read != ERROR_SUCCESS) {
        // The failed query may have changed size, so it is set again. The second name holds a
        // single string, which the zeros behind it turn into a list of one.
        size = sizeof guids - 2 * sizeof(wchar_t);
        read =
            RegQueryValueExW(key, L"DeviceInterfaceGUID", nullptr, nullptr, reinterpret_cast<BYTE*>(guids), &size);
    }
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) {
        return paths;
    }
    wchar_t instance[512] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &info, instance, 511, nullptr)) {
        return paths;
    }
    // Steps through strings laid end to end: after each one, its length plus 1 skips the zero, and
    // an empty string ends the list.
    for (const wchar_t* text = guids; *text != 0; text += std::wcslen(text) + 1) {
        GUID guid{};
        if (!ParseGuid(text, guid)) {
            continue;
        }
        // Passing the instance id limits the search to this device; without it, every present
        // device that shares the GUID would be returned.
        HDEVINFO interfaces =
            SetupDiGetClassDevsW(&guid, instance, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        if (interfaces == INVALID_HANDLE_VALUE) {
            continue;
        }
        SP_DEVICE_INTERFACE_DATA entry{};
        entry.cbSize = sizeof entry;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(interfaces, nullptr, &guid, i, &entry); ++i) {
            DWORD needed = 0;
            // This call is expected to fail: it only reports how many bytes the path needs, as the
            // structure ends in a text of variable length.
            SetupDiGetDeviceInterfaceDetailW(interfaces, &entry, nullptr, 0, &needed, nullptr);
            if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
                continue;
            }
            std::vector<unsigned char> storage(needed);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
            // cbSize is the size of the fixed structure, not of the whole buffer; SetupAPI rejects
            // other values.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(interfaces, &entry, detail, needed, nullptr, nullptr)) {
                paths.emplace_back(detail->DevicePath);
            }
        }
        SetupDiDestroyDeviceInfoList(interfaces);
    }
    return paths;
}

// Whether the hardware ids name the vendor and product, and which interface
// (function) of a composite device the entry is: -1 for the whole device.
bool MatchesIds(const std::wstring& hardwareIds, const DeviceFilter& filter, int& function)
{
    wchar_t wanted[32];
    std::swprintf(wanted, 32, L"USB\\VID_%04X&PID_%04X", filter.vendorId, filter.productId);
    std::wstring upper = hardwareIds;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    if (upper.compare(0, std::wcslen(wanted), wanted) != 0) {
        return false;
    }
    const auto mi = upper.find(L"&MI_");
    // The number after &MI_ is hexadecimal: "&MI_02" gives 2 and "&MI_0A" gives 10. The + 4 skips
    // the marker itself.
    function = mi == std::wstring::npos ? -1 : static_cast<int>(std::wcstol(upper.c_str() + mi + 4, nullptr, 16));
    return true;
}

// One overlapped operation, waited for by the thread that started it.
struct Overlapped {
    OVERLAPPED ov{};
    // A manual-reset event stays set after Run's first wait, so the wait inside
    // WinUsb_GetOverlappedResult still finds it set. An auto-reset event would be used up by then.
    // If creation fails, hEvent is null, and Run checks for that.
    Overlapped() noexcept { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped()
    {
        if (ov.hEvent != nullptr) {
            CloseHandle(ov.hEvent);
        }
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

}  // namespace

// ---- Host -------------------------------------------------------------

struct CUsbHost::Impl {};

CUsbHost::CUsbHost() noexcept : m_impl(nullptr) {}
CUsbHost::~CUsbHost() { Stop(); }

// A second Start keeps the existing state and returns Ok. The handler is neither stored nor
// called.
UsbStatus CUsbHost::Start(HotplugHandler /*onHotplug*/) noexcept
{
    if (m_impl == nullptr) {
        m_impl = new (std::nothrow) Impl();
    }
    return m_impl != nullptr ? UsbStatus::Ok : UsbStatus::Failed;
}

void CUsbHost::Stop() noexcept
{
    delete m_impl;
    m_impl = nullptr;
}

bool CUsbHost::HasHotplug() const noexcept { return false; }

// Really opens the device and closes it again on return, so it reports what Open would, such as
// Busy while another opener has the device.
UsbStatus CUsbHost::Probe(const DeviceFilter& filter) noexcept
{
    CUsbDevice device;
    return device.Open(*this, filter, false);
}

// ---- Device -----------------------------------------------------------

struct CUsbDevice::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE device = nullptr;  // the first interface
    WINUSB_INTERFACE_HANDLE usb = nullptr;     // the claimed one (device or an associated one)
    // Pipe addresses of the two data directions; 0 means not found yet, and Setup fails if either
    // is still 0 at the end.
    std::uint8_t in = 0;
    std::uint8_t out = 0;
    UsbSpeed speed = UsbSpeed::Unknown;
    DeviceStrings strings;

    // lock guards running and shutdown; held while an operation is started
    // or cancelled, never while one is waited for; a leaf lock.
    std::mutex lock;
    struct Running {
        OVERLAPPED* ov;
        bool cancellable;
    };
    std::vector<Running> running;
    bool shutdown = false;

    // Also cleans up candidates that Open drops halfway, so each handle is tested. usb may be the
    // same handle as device and must then be freed only once. The interfaces go before the file
    // they were opened on.
    ~Impl()
    {
        if (usb != nullptr && usb != device) {
            WinUsb_Free(usb);
        }
        if (device != nullptr) {
            WinUsb_Free(device);
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }

    // Index 0 is how a descriptor says that it has no such string. Failures give an empty text
    // too, so a missing string does not stop Setup.
    std::string ReadString(std::uint8_t index)
    {
        if (index == 0) {
            return {};
        }
        UCHAR buffer[255];
        ULONG got = 0;
        if (!WinUsb_GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer, &got) ||
            got < 4) {
            return {};
        }
        // String 0 lists the languages as 16-bit values after a 2-byte header, hence the minimum
        // of 4 bytes. The first is used: bytes 0x09 0x04 give 0x0409.
        const auto language = static_cast<USHORT>(buffer[2] | (buffer[3] << 8));
        if (!WinUsb_GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, language, buffer, sizeof buffer,
                                  &got) ||
            got < 2) {
            return {};
        }
        WString text;
        // Starts after the 2-byte header and stops at the shorter of the bytes received and the
        // length the descriptor claims. With a length of 6 it reads the pairs at 2 and 4, two
        // characters; an odd last byte is ignored.
        for (ULONG i = 2; i + 1 < std::min<ULONG>(got, buffer[0]); i += 2) {
            text.push_back(static_cast<WideChar>(buffer[i] | (buffer[i + 1] << 8)));
        }
        return utf::ToUtf8(text);
    }

    // Opens WinUSB on the file, picks the interface, reads the strings and finds one pipe in each
    // direction. After a failure the handles opened so far stay in the object, and its destructor
    // releases them.
    UsbStatus Setup(std::uint8_t interfaceNumber, int function)
    {
        if (!WinUsb_Initialize(file, &device)) {
            device = nullptr;
            return ErrorStatus(GetLastError());
        }
        usb = device;
        // A whole device bound to WinUSB: interface n > 0 is associated
        // interface n - 1. A composite device's function is its own.
        if (function < 0 && interfaceNumber > 0) {
            // Interface 2 of a whole device is therefore asked for as index 1. On failure usb is
            // cleared so that the destructor frees only device.
            if (!WinUsb_GetAssociatedInterface(device, static_cast<UCHAR>(interfaceNumber - 1), &usb)) {
                usb = nullptr;
                return UsbStatus::NoInterface;
            }
        }
        USB_DEVICE_DESCRIPTOR descriptor{};
        ULONG got = 0;
        if (WinUsb_GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, reinterpret_cast<PUCHAR>(&descriptor),
                                 sizeof descriptor, &got)) {
            strings.manufacturer = ReadString(descriptor.iManufacturer);
            strings.product = ReadString(descriptor.iProduct);
            strings.serial = ReadString(descriptor.iSerialNumber);
        }
        USB_INTERFACE_DESCRIPTOR setting{};
        if (!WinUsb_QueryInterfaceSettings(usb, 0, &setting)) {
            return UsbStatus::NoInterface;
        }
        // Bulk pipes get the first choice, and interrupt pipes fill only a direction that is still
        // empty. With interrupt 0x81, bulk 0x82 and bulk 0x02, the result is in = 0x82 and out =
        // 0x02.
        for (int pass = 0; pass < 2; ++pass) {
            const USBD_PIPE_TYPE wanted = pass == 0 ? UsbdPipeTypeBulk : UsbdPipeTypeInterrupt;
            for (UCHAR i = 0; i < setting.bNumEndpoints; ++i) {
                WINUSB_PIPE_INFORMATION pipe{};
                if (!WinUsb_QueryPipe(usb, 0, i, &pipe) || pipe.PipeType != wanted) {
                    continue;
                }
                // The top bit of a pipe address gives its direction: 0x81 is IN, 0x01 is OUT. The
                // first match of the pass is kept.
                std::uint8_t& slot = (pipe.PipeId & 0x80) != 0 ? in : out;
                if (slot == 0) {
                    slot = pipe.PipeId;
                }
            }
        }
        if (in == 0 || out == 0) {
            return UsbStatus::NoInterface;
        }
        UCHAR deviceSpeed = 0;
        ULONG length = sizeof deviceSpeed;
        // The speed is only information: if the query fails it stays Unknown and Setup still
        // succeeds.
        if (WinUsb_QueryDeviceInformation(device, DEVICE_SPEED, &length, &deviceSpeed)) {
            speed = deviceSpeed == LowSpeed    ? UsbSpeed::Low
                    : deviceSpeed == HighSpeed ? UsbSpeed::High
                                               : UsbSpeed::Full;
        }
        return UsbStatus::Ok;
    }

    // Starts the operation (start returns its immediate success) and waits
    // for it, up to timeoutMs (0: no limit).
    template <class Start>
    UsbStatus Run(Start start, bool cancellable, std::uint32_t timeoutMs, std::size_t& transferred)
    {
        transferred = 0;
        Overlapped op;
        if (op.ov.hEvent == nullptr) {
            return UsbStatus::Failed;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // Tested under the same lock that covers the start and the listing, so Cancel(true)
            // either finds the operation in the list or keeps it from starting.
            if (shutdown) {
                return UsbStatus::Cancelled;
            }
            if (!start(&op.ov) && GetLastError() != ERROR_IO_PENDING) {
                return ErrorStatus(GetLastError());
            }
            running.push_back({&op.ov, cancellable});
        }
        bool timedOut = false;
        if (WaitForSingleObject(op.ov.hEvent, timeoutMs == 0 ? INFINITE : timeoutMs) == WAIT_TIMEOUT) {
            timedOut = true;
            // Only asks for the cancel; the operation may still finish normally.
            CancelIoEx(file, &op.ov);
        }
        DWORD got = 0;
        // TRUE waits until the system is done with the operation, even after a cancel. Returning
        // sooner would leave it writing to op, which is on this stack, and to the caller's buffer.
        const BOOL done = WinUsb_GetOverlappedResult(usb, &op.ov, &got, TRUE);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        {
            std::lock_guard<std::mutex> guard(lock);
            // Must happen before op goes out of scope, or Cancel could use a pointer to an
            // OVERLAPPED that is gone.
            running.erase(
                std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.ov == &op.ov; }));
        }
        // The count is passed on with an error as well; Read looks at it before it tries again.
        transferred = got;
        // Both tests are needed: a transfer that finished just as time ran out keeps its own
        // result, and an abort without a timeout came from Cancel and is reported as Cancelled.
        if (timedOut && error == ERROR_OPERATION_ABORTED) {
            return UsbStatus::TimedOut;
        }
        return ErrorStatus(error);
    }

    // With all set, shutdown stays on for the life of this Impl, and later calls to Run return
    // Cancelled. Otherwise only the listed operations marked cancellable are ended, and new ones
    // can start at once.
    void Cancel(bool all)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (all) {
            shutdown = true;
        }
        for (const Running& r : running) {
            if (all || r.cancellable) {
                CancelIoEx(file, r.ov);
            }
        }
    }
};

CUsbDevice::CUsbDevice() noexcept : m_impl(nullptr) {}
CUsbDevice::~CUsbDevice() { Close(); }

// Tries each matching device and path until one can be opened, set up and, if asked, matched by
// serial number. The new Impl belongs to a local pointer until then, so a rejected candidate
// closes its handles by itself.
UsbStatus CUsbDevice::Open(CUsbHost& host, const DeviceFilter& filter, bool /*detachKernelDriver*/) noexcept
{
    if (m_impl != nullptr) {
        return UsbStatus::InvalidArgument;
    }
    if (host.Internals() == nullptr) {
        return UsbStatus::NotFound;
    }
    if (!filter.portPath.empty()) {
        return UsbStatus::Unsupported;  // Windows names no bus numbers
    }
    try {
        // Takes the present devices of the USB enumerator in all setup classes, as a WinUSB device
        // may be installed under any class.
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) {
            return UsbStatus::NotFound;
        }
        // Keeps the first real failure, so a busy device is still reported as Busy when later
        // candidates fail in other ways.
        UsbStatus result = UsbStatus::NotFound;
        std::unique_ptr<Impl> found;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            int function = -1;
            // A function of a composite device must be the wanted interface. A whole device (-1)
            // passes whatever interface is wanted, and Setup then looks for it inside the device.
            if (!MatchesIds(DeviceProperty(set, info, SPDRP_HARDWAREID), filter, function) ||
                (function >= 0 && function != filter.interfaceNumber) ||
                _wcsicmp(DeviceProperty(set, info, SPDRP_SERVICE).c_str(), L"WinUSB") != 0) {
                continue;
            }
            for (const std::wstring& path : InterfacePaths(set, info)) {
                auto candidate = std::make_unique<Impl>();
                // FILE_FLAG_OVERLAPPED is required by WinUSB, and without it the timeouts and
                // cancels in Run could not work.
                candidate->file =
                    CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
                if (candidate->file == INVALID_HANDLE_VALUE) {
                    // WinUSB gives a device to one opener at a time.
                    const DWORD error = GetLastError();
                    if (result == UsbStatus::NotFound) {
                        result = error == ERROR_ACCESS_DENIED ? UsbStatus::Busy : ErrorStatus(error);
                    }
                    continue;
                }
                const UsbStatus setup = candidate->Setup(filter.interfaceNumber, function);
                if (setup != UsbStatus::Ok) {
                    if (result == UsbStatus::NotFound) {
                        result = setup;
                    }
                    continue;
                }
                // A different serial number is not an error and leaves result alone: if only other
                // units are plugged in, the answer is NotFound. A device whose serial could not be
                // read does not match either.
                if (!filter.serial.empty() && candidate->strings.serial != filter.serial) {
                    continue;
                }
                found = std::move(candidate);
                break;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        if (!found) {
            // A device that was listed but went away before it could be opened counts as not
            // found.
            return result == UsbStatus::Disconnected ? UsbStatus::NotFound : result;
        }
        // Copying the strings can throw, so this comes before release(), while found still owns
        // the Impl.
        m_info = {found->in, found->out, found->speed, found->strings};
        m_impl = found.release();
        return UsbStatus::Ok;
    } catch (...) {
        // The method is noexcept, so an exception from an allocation that got out would end the
        // program.
        return UsbStatus::Failed;
    }
}

// Transfers on other threads must have returned before this is called, because Run still uses the
// lock and the handles after its wait ends; Shutdown makes them return. Afterwards the object can
// be opened again.
void CUsbDevice::Close() noexcept
{
    if (m_impl == nullptr) {
        return;
    }
    m_impl->Cancel(true);
    delete m_impl;
    m_impl = nullptr;
    m_info = {};
}

UsbStatus CUsbDevice::Write(const void* data, std::size_t size, std::size_t& written,
                            std::uint32_t timeoutMs) noexcept
{
    written = 0;
    if (m_impl == nullptr) {
        return UsbStatus::Failed;
    }
    // An oversized write is refused as a whole, while Read merely cuts its request to the same
    // limit.
    if (size > 0x7FFFFFFFu) {
        return UsbStatus::InvalidArgument;
    }
    // WinUsb_WritePipe takes a non-const pointer though it only reads the data.
    auto* bytes = const_cast<PUCHAR>(static_cast<const UCHAR*>(data));
    Impl* impl = m_impl;
    return impl->Run(
        [&](OVERLAPPED* ov) {
            return WinUsb_WritePipe(impl->usb, impl->out, bytes, static_cast<ULONG>(size), nullptr, ov) != FALSE;
        },
        true, timeoutMs, written);
}

// Waits without a time limit and is not marked cancellable, so CancelTransfers does not end it; it
// returns on data, on an error, or after Shutdown.
UsbStatus CUsbDevice::Read(void* buffer, std::size_t capacity, std::size_t& received) noexcept
{
    received = 0;
    if (m_impl == nullptr) {
        return UsbStatus::Failed;
    }
    Impl* impl = m_impl;
    UsbStatus status = UsbStatus::Failed;
    // A halted IN pipe is reset once and read again; a second stall is the answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = impl->Run(
            [&](OVERLAPPED* ov) {
                return WinUsb_ReadPipe(impl->usb, impl->in, static_cast<PUCHAR>(buffer),
                                       static_cast<ULONG>(std::min<std::size_t>(capacity, 0x7FFFFFFFu)), nullptr,
                                       ov) != FALSE;
            },
            false, 0, received);
        // Data received before the stall is handed over instead of being overwritten by a second
        // read. After a second stall the pipe is reset once more before Stall is returned, so the
        // next Read starts on a cleared pipe.
        if (status != UsbStatus::Stall || received > 0 || !WinUsb_ResetPipe(impl->usb, impl->in)) {
            break;
        }
    }
    return status;
}

// data must have room for setup.length bytes, since the same length goes into the packet and to
// WinUSB as the buffer size. For a device-to-host request, transferred may be less.
UsbStatus CUsbDevice::Control(const ControlSetup& setup, void* data, std::size_t& transferred,
                              std::uint32_t timeoutMs) noexcept
{
    transferred = 0;
    if (m_impl == nullptr) {
        return UsbStatus::Failed;
    }
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup.requestType;
    packet.Request = setup.request;
    packet.Value = setup.value;
    packet.Index = setup.index;
    packet.Length = setup.length;
    Impl* impl = m_impl;
    return impl->Run(
        [&](OVERLAPPED* ov) {
            return WinUsb_ControlTransfer(impl->usb, packet, static_cast<PUCHAR>(data), setup.length, nullptr,
                                          ov) != FALSE;
        },
        true, timeoutMs, transferred);
}

// Ends the Write and Control calls in progress, which return Cancelled; a waiting Read goes on,
// and the device stays usable.
void CUsbDevice::CancelTransfers() noexcept
{
    if (m_impl != nullptr) {
        m_impl->Cancel(false);
    }
}

// Ends a waiting Read as well and refuses new transfers, but keeps the handles open, so Close is
// still needed before another Open.
void CUsbDevice::Shutdown() noexcept
{
    if (m_impl != nullptr) {
        m_impl->Cancel(true);
    }
}

}  // namespace hublane::usb
