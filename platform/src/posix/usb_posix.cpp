// The USB layer on libusb-1.0. Every transfer is asynchronous: the caller
// submits it and waits for its completion, which the host's event thread
// delivers, so any transfer can be cancelled from another thread. Reads
// keep two IN transfers queued. Hotplug notices are queued by libusb's
// callback and handed on by a thread of their own, so a handler may open
// devices (which needs the event thread).
#include "platform/usb.h"

#include "platform/utf.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane::usb {

namespace {

// Translates the return codes of libusb calls; how a finished transfer ended is a separate enum,
// handled by TransferStatus. Codes without a case become Failed.
UsbStatus ErrorStatus(int error) noexcept
{
    switch (error) {
    case LIBUSB_SUCCESS: return UsbStatus::Ok;
    case LIBUSB_ERROR_INVALID_PARAM: return UsbStatus::InvalidArgument;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::AccessDenied;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::Disconnected;
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::NoInterface;
    case LIBUSB_ERROR_BUSY: return UsbStatus::Busy;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::TimedOut;
    case LIBUSB_ERROR_OVERFLOW: return UsbStatus::Overflow;
    case LIBUSB_ERROR_PIPE: return UsbStatus::Stall;
    case LIBUSB_ERROR_INTERRUPTED: return UsbStatus::Cancelled;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbStatus::Unsupported;
    default: return UsbStatus::Failed;
    }
}

UsbStatus TransferStatus(libusb_transfer_status status) noexcept
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbStatus::Ok;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbStatus::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return UsbStatus::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbStatus::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbStatus::Disconnected;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbStatus::Overflow;
    case LIBUSB_TRANSFER_ERROR: break;
    }
    return UsbStatus::Failed;
}

UsbSpeed SpeedOf(int speed) noexcept
{
    switch (speed) {
    case LIBUSB_SPEED_LOW: return UsbSpeed::Low;
    case LIBUSB_SPEED_FULL: return UsbSpeed::Full;
    case LIBUSB_SPEED_HIGH: return UsbSpeed::High;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS: return UsbSpeed::Super;
    default: return UsbSpeed::Unknown;
    }
}

// A string descriptor as UTF-8, in the device's first language; empty when
// the index is 0 or the device does not answer.
std::string ReadString(libusb_device_handle* handle, std::uint8_t index)
{
    // In USB descriptors, string index 0 means that the device has no such string.
    if (index == 0) {
        return {};
    }
    unsigned char buffer[255];
    // Index 0 asks for the table of languages: two header bytes, then 16-bit little-endian ids. At
    // least 4 bytes are needed for one id; bytes 09 04 at offsets 2 and 3 give 0x0409.
    int got = libusb_get_string_descriptor(handle, 0, 0, buffer, sizeof buffer);
    if (got < 4 || buffer[1] != LIBUSB_DT_STRING) {
        return {};
    }
    const auto language = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    got = libusb_get_string_descriptor(handle, index, language, buffer, sizeof buffer);
    if (got < 2 || buffer[1] != LIBUSB_DT_STRING) {
        return {};
    }
    // Trusts neither the transfer length nor the length byte alone and takes the smaller. A length
    // of 8 gives three UTF-16 units, at offsets 2, 4 and 6; an odd byte at the end is dropped.
    const int length = std::min<int>(got, buffer[0]);
    WString text;
    for (int i = 2; i + 1 < length; i += 2) {
        text.push_back(static_cast<WideChar>(buffer[i] | (buffer[i + 1] << 8)));
    }
    return utf::ToUtf8(text);
}

// The device's port path, "1-1.4"; empty for a root hub.
std::string PortPath(libusb_device* device)
{
    std::uint8_t ports[8];
    // Fills in the ports from the root downwards. Bus 1 with ports 1 and 4 becomes "1", then
    // "1-1", then "1-1.4". USB's limit on hub depth keeps a path within 8 entries.
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    if (count <= 0) {
        return {};
    }
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < count; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

// One submitted transfer, waited for by the thread that submitted it.
struct Completion {
    std::mutex mutex;  // guards done; a leaf lock
    std::condition_variable changed;
    bool done = false;
};

// Runs on the host's event thread for each transfer sent through Submit. It must not touch the
// transfer or the completion after unlocking, since the waiter may then free or reuse them.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer)
{
    auto* completion = static_cast<Completion*>(transfer->user_data);
    // Notified under the lock: the waiter destroys the completion as soon
    // as it sees done, which it cannot before this unlocks.
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->done = true;
    completion->changed.notify_all();
}

}  // namespace

// ---- Host -------------------------------------------------------------

struct CUsbHost::Impl {
    libusb_context* context = nullptr;
    std::thread events;
    std::atomic<bool> stopping{false};
    // True only if the callback was registered; Stop uses it to decide whether there is a
    // registration to remove.
    bool hotplug = false;
    libusb_hotplug_callback_handle hotplugHandle = 0;
    HotplugHandler handler;

    // queueLock guards queue and queueClosed; a leaf lock, never held
    // while the handler runs.
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<HotplugEvent> queue;
    bool queueClosed = false;
    std::thread notifier;

    // Called by libusb while it handles events, so it just copies what identifies the device and
    // queues it. Returning 0 keeps the callback registered; any other value would remove it, which
    // is why even the out-of-memory path returns 0.
    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                     void* self) noexcept
    {
        auto* impl = static_cast<Impl*>(self);
        HotplugEvent notice;
        notice.arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
            notice.vendorId = descriptor.idVendor;
            notice.productId = descriptor.idProduct;
        }
        notice.bus = libusb_get_bus_number(device);
        notice.address = libusb_get_device_address(device);
        try {
            std::lock_guard<std::mutex> lock(impl->queueLock);
            impl->queue.push_back(notice);
        } catch (...) {
            return 0;  // no memory: this notice is lost
        }
        impl->queueChanged.notify_all();
        return 0;
    }

    void Notify()
    {
        for (;;) {
            HotplugEvent notice;
            {
                std::unique_lock<std::mutex> lock(queueLock);
                queueChanged.wait(lock, [&] { return queueClosed || !queue.empty(); });
                // The wait ended with an empty queue, so the queue was closed. Notices still
                // queued at closing are handed to the handler first.
                if (queue.empty()) {
                    return;
                }
                notice = queue.front();
                queue.pop_front();
            }
            // Called with the lock released, so libusb's callback can go on queuing while the
            // handler is busy.
            handler(notice);
        }
    }
};

CUsbHost::CUsbHost() noexcept : m_impl(nullptr) {}

CUsbHost::~CUsbHost() { Stop(); }

UsbStatus CUsbHost::Start(HotplugHandler onHotplug) noexcept
{
    // A second Start succeeds without doing anything; the handler passed to it is dropped and the
    // first one stays.
    if (m_impl != nullptr) {
        return UsbStatus::Ok;
    }
    try {
        auto impl = std::make_unique<Impl>();
        const int initialised = libusb_init(&impl->context);
        if (initialised != LIBUSB_SUCCESS) {
            return ErrorStatus(initialised);
        }
        impl->handler = std::move(onHotplug);
        // The threads keep a raw pointer to the Impl. It stays valid because release() below hands
        // over ownership without moving the object, and Stop joins both threads before deleting
        // it.
        impl->events = std::thread([raw = impl.get()] {
            while (!raw->stopping.load()) {
                // The one-second limit makes the loop look at stopping regularly, even when no
                // event arrives.
                timeval wait{1, 0};
                libusb_handle_events_timeout_completed(raw->context, &wait, nullptr);
            }
        });
        if (impl->handler && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
            impl->notifier = std::thread([raw = impl.get()] { raw->Notify(); });
            // No flag asks for enumeration, so devices already plugged in are not announced, only
            // later changes. If registration fails, Start still succeeds, HasHotplug is false and
            // the notifier sleeps until Stop.
            const int registered = libusb_hotplug_register_callback(
                impl->context,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug, impl.get(), &impl->hotplugHandle);
            impl->hotplug = registered == LIBUSB_SUCCESS;
        }
        m_impl = impl.release();
        return UsbStatus::Ok;
    } catch (...) {
        return UsbStatus::Failed;
    }
}

// Shuts down from the source outwards: no new callbacks, then no event handling, then the
// notifier, then the context that the others used. Devices must be closed first, as their
// transfers need the event thread to complete. It must not be called from the hotplug handler,
// because the notifier thread would be joining itself.
void CUsbHost::Stop() noexcept
{
    Impl* impl = m_impl;
    if (impl == nullptr) {
        return;
    }
    m_impl = nullptr;
    if (impl->hotplug) {
        libusb_hotplug_deregister_callback(impl->context, impl->hotplugHandle);
    }
    impl->stopping = true;
    // Wakes the event thread out of its wait, so the join need not last until the one-second
    // limit.
    libusb_interrupt_event_handler(impl->context);
    if (impl->events.joinable()) {
        impl->events.join();
    }
    {
        std::lock_guard<std::mutex> lock(impl->queueLock);
        // Set under the lock so that the notifier cannot miss it between testing its condition and
        // going to sleep.
        impl->queueClosed = true;
    }
    impl->queueChanged.notify_all();
    if (impl->notifier.joinable()) {
        impl->notifier.join();
    }
    libusb_exit(impl->context);
    delete impl;
}

bool CUsbHost::HasHotplug() const noexcept { return m_impl != nullptr && m_impl->hotplug; }

// Opens and claims the device for real, and the destructor gives it back on return. With no
// detaching allowed, a device held by a kernel driver answers Busy.
UsbStatus CUsbHost::Probe(const DeviceFilter& filter) noexcept
{
    CUsbDevice device;
    return device.Open(*this, filter, false);
}

// ---- Device -----------------------------------------------------------

struct CUsbDevice::Impl {
    libusb_device_handle* handle = nullptr;
    std::uint8_t interfaceNumber = 0;
    // This flag and the next record what Claim has changed so far, so that Release undoes exactly
    // that, even after a Claim that failed halfway.
    bool claimed = false;
    bool detached = false;
    // Endpoint addresses, with 0 meaning not found; endpoint 0 is the control pipe and so can
    // never be a valid value here.
    std::uint8_t in = 0;
    std::uint8_t out = 0;
    bool inIsInterrupt = false;
    bool outIsInterrupt = false;
    UsbSpeed speed = UsbSpeed::Unknown;
    DeviceStrings strings;

    // lock guards running and shutdown. Held while a transfer is submitted
    // or cancelled, never while one is waited for; nothing else is taken
    // under it.
    std::mutex lock;
    // An entry stays from submission until Wait has seen the completion. The transfer must not be
    // freed before that, because Cancel follows these pointers.
    struct Running {
        libusb_transfer* transfer;
        bool cancellable;  // ended by CancelTransfers
    };
    std::vector<Running> running;
    bool shutdown = false;

    // Submits the transfer; its completion is told through completion.
    UsbStatus Submit(libusb_transfer* transfer, Completion& completion, bool cancellable)
    {
        {
            // Cleared before submission, since the callback may run before libusb_submit_transfer
            // has even returned.
            std::lock_guard<std::mutex> reset(completion.mutex);
            completion.done = false;
        }
        transfer->user_data = &completion;
        transfer->callback = OnTransferDone;
        // Held across both the shutdown test and the submission. Cancel(true) takes the same lock,
        // so a transfer is either refused here or already listed for it to cancel; none can slip
        // in between.
        std::lock_guard<std::mutex> guard(lock);
        if (shutdown) {
            return UsbStatus::Cancelled;
        }
        // Listed before it is submitted: if the vector cannot grow, the exception leaves no
        // transfer in flight. The lock is held throughout, so pop_back below removes this very
        // entry.
        running.push_back({transfer, cancellable});
        const int submitted = libusb_submit_transfer(transfer);
        if (submitted != LIBUSB_SUCCESS) {
            running.pop_back();
            return ErrorStatus(submitted);
        }
        return UsbStatus::Ok;
    }

    // Waits for a submitted transfer to complete.
    UsbStatus Wait(libusb_transfer* transfer, Completion& completion)
    {
        {
            std::unique_lock<std::mutex> wait(completion.mutex);
            completion.changed.wait(wait, [&] { return completion.done; });
        }
        // The completion's mutex has been released by now, so the two locks are not nested here.
        // Once the entry is gone, Cancel no longer reaches the transfer and the caller may free or
        // resubmit it.
        std::lock_guard<std::mutex> guard(lock);
        running.erase(std::find_if(running.begin(), running.end(),
                                   [&](const Running& r) { return r.transfer == transfer; }));
        return TransferStatus(transfer->status);
    }

    // Submits the transfer and waits for it to complete.
    UsbStatus Run(libusb_transfer* transfer, bool cancellable)
    {
        // May live on the stack because Wait returns only after the callback has finished with it;
        // a refused submission never calls back.
        Completion completion;
        const UsbStatus submitted = Submit(transfer, completion, cancellable);
        return submitted == UsbStatus::Ok ? Wait(transfer, completion) : submitted;
    }

    // The reader's IN transfers: two of them, so that one is pending at the
    // device while the data of the other is handed on. They complete in the
    // order they were submitted; next is the one due. Used by Read alone
    // (one thread), and by Close once the reader has ended.
    struct InSlot {
        libusb_transfer* transfer = nullptr;
        std::vector<unsigned char> buffer;
        Completion completion;
        bool submitted = false;
    };
    InSlot inSlots[2];
    std::size_t nextIn = 0;
    bool inStarted = false;
    UsbStatus inFailure = UsbStatus::Ok;  // a resubmission failed: told once the slot before it is read
    std::vector<unsigned char> carry;     // bytes a drained slot had already received

    UsbStatus SubmitIn(InSlot& slot, std::size_t capacity)
    {
        if (slot.transfer == nullptr) {
            slot.transfer = libusb_alloc_transfer(0);
            if (slot.transfer == nullptr) {
                return UsbStatus::Failed;
            }
            slot.buffer.resize(capacity);
            const int length = static_cast<int>(capacity);
            // A timeout of 0 means no limit: an IN transfer stays queued until data, an error or a
            // cancellation ends it. Submit fills in the callback and user data left null here.
            if (inIsInterrupt) {
                libusb_fill_interrupt_transfer(slot.transfer, handle, in, slot.buffer.data(), length, nullptr,
                                               nullptr, 0);
            } else {
                libusb_fill_bulk_transfer(slot.transfer, handle, in, slot.buffer.data(), length, nullptr, nullptr,
                                          0);
            }
        }
        // Not cancellable, so CancelTransfers passes the reader by; it is ended by Shutdown, by
        // Close or by DrainIn itself.
        const UsbStatus status = Submit(slot.transfer, slot.completion, false);
        slot.submitted = status == UsbStatus::Ok;
        return status;
    }

    // Cancels the slots in flight and waits for them; what they had
    // received already is kept for the next read.
    void DrainIn()
    {
        // Goes from the slot due to the later one, so that carry keeps the bytes in the order they
        // arrived. With nextIn at 1, slot 1 is drained first, then slot 0.
        for (std::size_t k = 0; k < 2; ++k) {
            InSlot& slot = inSlots[(nextIn + k) % 2];
            if (!slot.submitted) {
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                libusb_cancel_transfer(slot.transfer);
            }
            // Cancelling is only a request: libusb owns the buffer until the callback has run. The
            // status is ignored because the transfer may have completed, wholly or in part, before
            // the request took effect.
            Wait(slot.transfer, slot.completion);
            slot.submitted = false;
            if (slot.transfer->actual_length > 0) {
                carry.insert(carry.end(), slot.buffer.begin(), slot.buffer.begin() + slot.transfer->actual_length);
            }
        }
        // Back to the initial state, so the next ReadOnce submits both slots afresh once carry is
        // used up.
        nextIn = 0;
        inStarted = false;
        inFailure = UsbStatus::Ok;
    }

    void FreeIn()
    {
        DrainIn();
        for (InSlot& slot : inSlots) {
            libusb_free_transfer(slot.transfer);
            slot.transfer = nullptr;
        }
    }

    // One read: the data of the slot due, which is then submitted again
    // behind the other one.
    UsbStatus ReadOnce(void* buffer, std::size_t capacity, std::size_t& received)
    {
        // Bytes saved by DrainIn are older than anything a new transfer could bring, so they go
        // out first. With 700 bytes in carry and a capacity of 512, two reads return 512 and then
        // 188.
        if (!carry.empty()) {
            received = std::min(capacity, carry.size());
            std::copy_n(carry.begin(), received, static_cast<unsigned char*>(buffer));
            carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(received));
            return UsbStatus::Ok;
        }
        if (!inStarted) {
            inStarted = true;
            // Stops at the first failure. If just the second submission fails, the first slot is
            // still read normally and the next call finds the failure waiting.
            for (std::size_t k = 0; k < 2 && inFailure == UsbStatus::Ok; ++k) {
                inFailure = SubmitIn(inSlots[(nextIn + k) % 2], capacity);
            }
        }
        InSlot& slot = inSlots[nextIn];
        // The slot due was never queued. DrainIn clears inFailure, so the status is copied
        // beforehand; the next read may then start again from nothing.
        if (!slot.submitted) {
            const UsbStatus failure = inFailure == UsbStatus::Ok ? UsbStatus::Failed : inFailure;
            DrainIn();
            return failure;
        }
        const UsbStatus status = Wait(slot.transfer, slot.completion);
        slot.submitted = false;
        // The byte count is honoured whatever the status, since a transfer that failed or was
        // cancelled may already have received data.
        received = std::min(capacity, static_cast<std::size_t>(std::max(0, slot.transfer->actual_length)));
        std::copy_n(slot.buffer.begin(), received, static_cast<unsigned char*>(buffer));
        nextIn = (nextIn + 1) % 2;
        if (status != UsbStatus::Ok) {
            // After an error the other transfer is taken back as well, so nothing is in flight
            // when Read clears a halted endpoint. Whatever that transfer held is handed out by the
            // next call.
            DrainIn();
        } else if (inFailure == UsbStatus::Ok) {
            // Queued again behind the slot that is now due, which keeps the order. A failure is
            // stored instead of returned, because this call has good data to deliver.
            inFailure = SubmitIn(slot, capacity);
        }
        return status;
    }

    // Asks for cancellation and returns without waiting; each submitter learns of it through its
    // own Wait. With all set, shutdown also stays on, so every later Submit returns Cancelled.
    void Cancel(bool all)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (all) {
            shutdown = true;
        }
        for (const Running& r : running) {
            if (all || r.cancellable) {
                libusb_cancel_transfer(r.transfer);
            }
        }
    }

    // Finds the interface and its endpoints in the active configuration.
    UsbStatus FindEndpoints(libusb_device* device)
    {
        libusb_config_descriptor* config = nullptr;
        const int got = libusb_get_active_config_descriptor(device, &config);
        if (got != LIBUSB_SUCCESS) {
            // Here the code means that the device has no active configuration, and therefore no
            // interfaces.
            return got == LIBUSB_ERROR_NOT_FOUND ? UsbStatus::NoInterface : ErrorStatus(got);
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& entry = config->interface[i];
            if (entry.num_altsetting < 1 || entry.altsetting[0].bInterfaceNumber != interfaceNumber) {
                continue;
            }
            // Only the first alternate setting is examined, and Claim does not select another.
            const libusb_interface_descriptor& setting = entry.altsetting[0];
            // Bulk endpoints first; interrupt ones where a direction has none.
            for (int pass = 0; pass < 2; ++pass) {
                const int wanted = pass == 0 ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT;
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    // The low two bits of bmAttributes hold the transfer type, and the top bit of
                    // the address the direction: 0x81 is an IN endpoint, 0x02 an OUT one.
                    if ((endpoint.bmAttributes & 0x3) != wanted) {
                        continue;
                    }
                    const bool isIn = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
                    std::uint8_t& slot = isIn ? in : out;
                    // The first match in each direction is kept. As the bulk pass runs first, an
                    // interrupt endpoint can fill only a direction that has no bulk one.
                    if (slot == 0) {
                        slot = endpoint.bEndpointAddress;
                        (isIn ? inIsInterrupt : outIsInterrupt) = pass == 1;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
        return in != 0 && out != 0 ? UsbStatus::Ok : UsbStatus::NoInterface;
    }

    UsbStatus Claim(libusb_device* device, bool detachKernelDriver)
    {
        // Done before the kernel driver is touched, so a device without usable endpoints keeps its
        // driver.
        UsbStatus found = FindEndpoints(device);
        if (found != UsbStatus::Ok) {
            return found;
        }
        // Only 1 means that a driver is attached. An error, such as on a platform that cannot
        // tell, is passed over, and the claim below gives the verdict.
        if (libusb_kernel_driver_active(handle, interfaceNumber) == 1) {
            if (!detachKernelDriver) {
                return UsbStatus::Busy;
            }
            const int detachedNow = libusb_detach_kernel_driver(handle, interfaceNumber);
            if (detachedNow != LIBUSB_SUCCESS) {
                return ErrorStatus(detachedNow);
            }
            // Set before the claim is tried, so that Release gives the interface back to the
            // kernel driver if the claim fails.
            detached = true;
        }
        const int claim = libusb_claim_interface(handle, interfaceNumber);
        if (claim != LIBUSB_SUCCESS) {
            return ErrorStatus(claim);
        }
        claimed = true;
        speed = SpeedOf(libusb_get_device_speed(device));
        return UsbStatus::Ok;
    }

    // Undoes Claim in reverse: the kernel driver cannot take the interface back while it is still
    // claimed, and both steps need the open handle. A second call does nothing.
    void Release()
    {
        if (handle == nullptr) {
            return;
        }
        if (claimed) {
            libusb_release_interface(handle, interfaceNumber);
            claimed = false;
        }
        if (detached) {
            libusb_attach_kernel_driver(handle, interfaceNumber);
            detached = false;
        }
        libusb_close(handle);
        handle = nullptr;
    }
};

CUsbDevice::CUsbDevice() noexcept : m_impl(nullptr) {}

CUsbDevice::~CUsbDevice() { Close(); }

UsbStatus CUsbDevice::Open(CUsbHost& host, const DeviceFilter& filter, bool detachKernelDriver) noexcept
{
    if (m_impl != nullptr) {
        return UsbStatus::InvalidArgument;
    }
    CUsbHost::Impl* hostImpl = host.Internals();
    if (hostImpl == nullptr) {
        return UsbStatus::NotFound;  // the stack could not be opened: no device to be had
    }
    try {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(hostImpl->context, &list);
        if (count < 0) {
            return ErrorStatus(static_cast<int>(count));
        }
        UsbStatus result = UsbStatus::NotFound;
        std::unique_ptr<Impl> impl;
        // Ends at the first device that passes the filter, opens and can be claimed; candidates
        // that fail are released and the search goes on.
        for (ssize_t i = 0; i < count && !impl; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
                descriptor.idVendor != filter.vendorId || descriptor.idProduct != filter.productId ||
                (!filter.portPath.empty() && PortPath(list[i]) != filter.portPath)) {
                continue;
            }
            auto candidate = std::make_unique<Impl>();
            candidate->interfaceNumber = filter.interfaceNumber;
            const int opened = libusb_open(list[i], &candidate->handle);
            if (opened != LIBUSB_SUCCESS) {
                // Keep looking: another device of the model may be ours;
                // remember why this one could not be asked.
                if (result == UsbStatus::NotFound) {
                    // A device unplugged between listing and opening counts as absent, not as an
                    // error.
                    result = opened == LIBUSB_ERROR_NO_DEVICE ? UsbStatus::NotFound : ErrorStatus(opened);
                }
                continue;
            }
            // The serial number can be read only through an open handle, so a device has to be
            // opened before it can be ruled out by serial.
            candidate->strings.serial = ReadString(candidate->handle, descriptor.iSerialNumber);
            if (!filter.serial.empty() && candidate->strings.serial != filter.serial) {
                candidate->Release();
                continue;
            }
            candidate->strings.manufacturer = ReadString(candidate->handle, descriptor.iManufacturer);
            candidate->strings.product = ReadString(candidate->handle, descriptor.iProduct);
            const UsbStatus claimed = candidate->Claim(list[i], detachKernelDriver);
            if (claimed != UsbStatus::Ok) {
                // Busy or unfit: another device of the model may serve;
                // the first reason stands if none does.
                candidate->Release();
                if (result == UsbStatus::NotFound) {
                    result = claimed;
                }
                continue;
            }
            impl = std::move(candidate);
        }
        // The 1 drops the list's reference to each device; the open handle holds a reference of
        // its own, so the chosen device stays valid.
        libusb_free_device_list(list, 1);
        if (!impl) {
            return result == UsbStatus::Disconnected ? UsbStatus::NotFound : result;
        }
        m_info = {impl->in, impl->out, impl->speed, impl->strings};
        m_impl = impl.release();
        return UsbStatus::Ok;
    } catch (...) {
        return UsbStatus::Failed;
    }
}

void CUsbDevice::Close() noexcept
{
    if (m_impl == nullptr) {
        return;
    }
    // The order matters: cancelling ends transfers in flight and refuses new ones, FreeIn waits
    // for the reader's slots, and only then may the handle close. Calls on other threads must have
    // returned before this, because the Impl is deleted.
    m_impl->Cancel(true);
    m_impl->FreeIn();
    m_impl->Release();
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
    // libusb takes the length as an int, so a larger size would not survive the cast.
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        return UsbStatus::InvalidArgument;
    }
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
        return UsbStatus::Failed;
    }
    // libusb does not write through the buffer of an OUT transfer.
    auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
    if (m_impl->outIsInterrupt) {
        libusb_fill_interrupt_transfer(transfer, m_impl->handle, m_impl->out, bytes, static_cast<int>(size),
                                       nullptr, nullptr, timeoutMs);
    } else {
        libusb_fill_bulk_transfer(transfer, m_impl->handle, m_impl->out, bytes, static_cast<int>(size), nullptr,
                                  nullptr, timeoutMs);
    }
    const UsbStatus status = m_impl->Run(transfer, true);
    // Filled in for failures too: a write that timed out or was cancelled may have sent part of
    // the data. A timeoutMs of 0 means no limit to libusb.
    written = static_cast<std::size_t>(std::max(0, transfer->actual_length));
    libusb_free_transfer(transfer);
    return status;
}

UsbStatus CUsbDevice::Read(void* buffer, std::size_t capacity, std::size_t& received) noexcept
{
    received = 0;
    if (m_impl == nullptr) {
        return UsbStatus::Failed;
    }
    if (capacity == 0 || capacity > static_cast<std::size_t>(INT32_MAX)) {
        return UsbStatus::InvalidArgument;
    }
    try {
        UsbStatus status = UsbStatus::Failed;
        // A halted IN endpoint is cleared once and read again; a second
        // stall is the answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            status = m_impl->ReadOnce(buffer, capacity, received);
            // Data that came with a stall is returned at once, since the second attempt would
            // overwrite it. If the halt cannot be cleared, the caller gets the stall itself.
            if (status != UsbStatus::Stall || received > 0 ||
                libusb_clear_halt(m_impl->handle, m_impl->in) != LIBUSB_SUCCESS) {
                break;
            }
        }
        return status;
    } catch (...) {
        return UsbStatus::Failed;  // no memory for the buffers
    }
}

UsbStatus CUsbDevice::Control(const ControlSetup& setup, void* data, std::size_t& transferred,
                              std::uint32_t timeoutMs) noexcept
{
    transferred = 0;
    if (m_impl == nullptr) {
        return UsbStatus::Failed;
    }
    std::vector<unsigned char> buffer;
    try {
        // libusb wants the 8-byte setup packet and the data in one block, so a request of length
        // 64 needs 72 bytes.
        buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + setup.length);
    } catch (...) {
        return UsbStatus::Failed;
    }
    libusb_fill_control_setup(buffer.data(), setup.requestType, setup.request, setup.value, setup.index,
                              setup.length);
    if (!setup.DeviceToHost() && setup.length > 0) {
        std::copy_n(static_cast<const unsigned char*>(data), setup.length,
                    buffer.data() + LIBUSB_CONTROL_SETUP_SIZE);
    }
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
        return UsbStatus::Failed;
    }
    // The transfer's length is taken from the setup packet at the start of the buffer, so that
    // packet has to be filled in before this call.
    libusb_fill_control_transfer(transfer, m_impl->handle, buffer.data(), nullptr, nullptr, timeoutMs);
    const UsbStatus status = m_impl->Run(transfer, true);
    // The count covers the data stage alone, without the 8 setup bytes, so it can be compared
    // directly with setup.length.
    transferred = static_cast<std::size_t>(std::max(0, transfer->actual_length));
    libusb_free_transfer(transfer);
    // Tests the count and not the status, so data received before a failure also reaches the
    // caller.
    if (setup.DeviceToHost() && transferred > 0) {
        std::copy_n(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, std::min<std::size_t>(transferred, setup.length),
                    static_cast<unsigned char*>(data));
    }
    return status;
}

// Ends the Write and Control calls now in flight with Cancelled, while a pending Read goes on.
// Nothing is remembered, so transfers submitted later run normally.
void CUsbDevice::CancelTransfers() noexcept
{
    if (m_impl != nullptr) {
        m_impl->Cancel(false);
    }
}

// Also wakes a blocked Read, and is final: new transfers are refused until the device is closed
// and opened again. Nothing is freed here, so the reader can still return through its Impl; Close
// does the cleaning up afterwards.
void CUsbDevice::Shutdown() noexcept
{
    if (m_impl != nullptr) {
        m_impl->Cancel(true);
    }
}

}  // namespace hublane::usb
