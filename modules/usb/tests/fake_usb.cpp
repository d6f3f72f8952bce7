#include "fake_usb.h"
#include "platform/usb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace hublane {

namespace {

struct FakeDevice {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    bool present = true;
    bool claimed = false;
    bool stuck = false;
    unsigned reads = 0;
    // One element per Speak or Write, so chunk boundaries survive: a Read never joins two chunks.
    std::deque<std::vector<std::uint8_t>> in;
    std::vector<std::uint8_t> stored;  // what the last control write left
};

// g_lock guards every fake device and the hot-plug handler; the one lock of
// the fake, waited on by reads and stuck writes.
std::mutex g_lock;
// Shared by all devices and both directions, hence notify_all: a single wake-up could land on a
// waiter whose condition is still false.
std::condition_variable g_changed;
// Unplugged entries stay here with present false until Reset. An open CUsbDevice shares ownership,
// so its device outlives removal from the list.
std::vector<std::shared_ptr<FakeDevice>> g_devices;
usb::HotplugHandler g_hotplug;
std::uint8_t g_nextAddress = 2;

// The caller holds g_lock. Skipping absent devices lets a serial be plugged in again: the old
// entry is passed over and the new one found.
std::shared_ptr<FakeDevice> Find(const std::string& serial)
{
    for (auto& device : g_devices) {
        if (device->serial == serial && device->present) {
            return device;
        }
    }
    return nullptr;
}

// Enters and leaves with the lock held, but releases it around the handler, because g_lock is not
// recursive and a handler that opens a device would deadlock. Handler and event are copied first,
// so nothing guarded is read while unlocked.
void Notify(bool arrived, const FakeDevice& device, std::unique_lock<std::mutex>& lock)
{
    usb::HotplugHandler handler = g_hotplug;
    const usb::HotplugEvent event{arrived, device.vendorId, device.productId, 1, g_nextAddress++};
    lock.unlock();
    if (handler) {
        handler(event);
    }
    lock.lock();
}

}  // namespace

namespace test::fakeusb {

void Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_devices.clear();
    g_nextAddress = 2;
}

void Plug(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial)
{
    std::unique_lock<std::mutex> lock(g_lock);
    auto device = std::make_shared<FakeDevice>();
    device->vendorId = vendorId;
    device->productId = productId;
    device->serial = serial;
    // Listed before the event goes out, so a handler can already open the device.
    g_devices.push_back(device);
    Notify(true, *device, lock);
}

void Unplug(const std::string& serial)
{
    std::unique_lock<std::mutex> lock(g_lock);
    auto device = Find(serial);
    if (device) {
        device->present = false;
        // Wakes blocked transfers, which then see present false and return Disconnected. The claim
        // stays until the device's owner closes it.
        g_changed.notify_all();
        Notify(false, *device, lock);
    }
}

void Speak(const std::string& serial, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto device = Find(serial)) {
        device->in.push_back(bytes);
        g_changed.notify_all();
    }
}

void SetStuck(const std::string& serial, bool stuck)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto device = Find(serial)) {
        device->stuck = stuck;
        g_changed.notify_all();
    }
}

unsigned ReadsStarted(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto device = Find(serial);
    return device ? device->reads : 0;
}

}  // namespace test::fakeusb

namespace usb {

struct CUsbHost::Impl {};

CUsbHost::CUsbHost() noexcept : m_impl(nullptr) {}
CUsbHost::~CUsbHost() { Stop(); }

UsbStatus CUsbHost::Start(HotplugHandler onHotplug) noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hotplug = std::move(onHotplug);
    m_impl = new Impl();
    return UsbStatus::Ok;
}

void CUsbHost::Stop() noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hotplug = nullptr;
    delete m_impl;
    m_impl = nullptr;
}

bool CUsbHost::HasHotplug() const noexcept { return true; }

UsbStatus CUsbHost::Probe(const DeviceFilter& filter) noexcept
{
    // A real open that the destructor undoes on return, so probing a device already claimed
    // answers Busy.
    CUsbDevice device;
    return device.Open(*this, filter, false);
}

struct CUsbDevice::Impl {
    std::shared_ptr<FakeDevice> device;
    bool shutdown = false;  // guarded by g_lock
    unsigned cancels = 0;   // guarded by g_lock; counts CancelTransfers
};

CUsbDevice::CUsbDevice() noexcept : m_impl(nullptr) {}
CUsbDevice::~CUsbDevice() { Close(); }

UsbStatus CUsbDevice::Open(CUsbHost& host, const DeviceFilter& filter, bool /*detachKernelDriver*/) noexcept
{
    if (host.Internals() == nullptr) {
        return UsbStatus::NotFound;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    // Takes the first free match; otherwise the last matching device that was refused decides the
    // code. With one match claimed, the answer is Busy; with no match at all, it stays NotFound.
    UsbStatus result = UsbStatus::NotFound;
    for (auto& device : g_devices) {
        if (!device->present || device->vendorId != filter.vendorId || device->productId != filter.productId ||
            (!filter.serial.empty() && device->serial != filter.serial)) {
            continue;
        }
        if (filter.interfaceNumber != 0) {
            result = UsbStatus::NoInterface;
            continue;
        }
        if (device->claimed) {
            result = UsbStatus::Busy;
            continue;
        }
        device->claimed = true;
        m_impl = new Impl{device};
        m_info = {0x81, 0x02, UsbSpeed::Full, {"Fake", "Echo", device->serial}};
        return UsbStatus::Ok;
    }
    return result;
}

void CUsbDevice::Close() noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (m_impl != nullptr) {
        m_impl->device->claimed = false;
        delete m_impl;
        m_impl = nullptr;
        m_info = {};
    }
}

UsbStatus CUsbDevice::Write(const void* data, std::size_t size, std::size_t& written,
                            std::uint32_t timeoutMs) noexcept
{
    written = 0;
    std::unique_lock<std::mutex> lock(g_lock);
    FakeDevice& device = *m_impl->device;
    // Only a cancel that comes after this point ends the write: if the count is 3 here,
    // CancelTransfers makes it 4 and the wait ends. Earlier cancels have no effect, whereas
    // shutdown is a flag that stays set for later calls too.
    const unsigned cancels = m_impl->cancels;
    const auto ended = [&] {
        return m_impl->shutdown || m_impl->cancels != cancels || !device.present || !device.stuck;
    };
    if (timeoutMs == 0) {
        g_changed.wait(lock, ended);
    } else if (!g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
        return UsbStatus::TimedOut;
    }
    // Tested before presence, so a write both cancelled and unplugged reports Cancelled. Neither
    // path queues bytes, and written stays 0.
    if (m_impl->shutdown || m_impl->cancels != cancels) {
        return UsbStatus::Cancelled;
    }
    if (!device.present) {
        return UsbStatus::Disconnected;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    device.in.emplace_back(bytes, bytes + size);
    written = size;
    g_changed.notify_all();
    return UsbStatus::Ok;
}

UsbStatus CUsbDevice::Read(void* buffer, std::size_t capacity, std::size_t& received) noexcept
{
    received = 0;
    std::unique_lock<std::mutex> lock(g_lock);
    FakeDevice& device = *m_impl->device;
    // Counted before the wait, so ReadsStarted also includes a read that is still blocked.
    ++device.reads;
    // CancelTransfers does not end a read: its count is not tested here, only Shutdown, an unplug
    // or data.
    g_changed.wait(lock, [&] { return m_impl->shutdown || !device.present || !device.in.empty(); });
    if (m_impl->shutdown) {
        return UsbStatus::Cancelled;
    }
    // Checked ahead of the queue, so bytes still waiting are not delivered after an unplug.
    if (!device.present) {
        return UsbStatus::Disconnected;
    }
    std::vector<std::uint8_t>& chunk = device.in.front();
    received = std::min(capacity, chunk.size());
    std::copy_n(chunk.begin(), received, static_cast<std::uint8_t*>(buffer));
    // The rest stays at the front for the next call: a 10-byte chunk read with capacity 4 comes
    // out as 4, 4 and 2. An empty chunk yields Ok with 0 bytes and is removed.
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
    if (chunk.empty()) {
        device.in.pop_front();
    }
    return UsbStatus::Ok;
}

UsbStatus CUsbDevice::Control(const ControlSetup& setup, void* data, std::size_t& transferred,
                              std::uint32_t /*timeoutMs*/) noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    FakeDevice& device = *m_impl->device;
    transferred = 0;
    if (!device.present) {
        return UsbStatus::Disconnected;
    }
    if (setup.request != 1) {
        return UsbStatus::Stall;
    }
    if (setup.DeviceToHost()) {
        // Answers with what is stored, up to the requested length: 3 stored bytes and a length of
        // 8 transfer 3. A write replaces the stored bytes entirely.
        transferred = std::min<std::size_t>(setup.length, device.stored.size());
        std::copy_n(device.stored.begin(), transferred, static_cast<std::uint8_t*>(data));
    } else {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        device.stored.assign(bytes, bytes + setup.length);
        transferred = setup.length;
    }
    return UsbStatus::Ok;
}

void CUsbDevice::CancelTransfers() noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (m_impl != nullptr) {
        ++m_impl->cancels;
        g_changed.notify_all();
    }
}

void CUsbDevice::Shutdown() noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (m_impl != nullptr) {
        m_impl->shutdown = true;
        g_changed.notify_all();
    }
}

}  // namespace usb
}  // namespace hublane
