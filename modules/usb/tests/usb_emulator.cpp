/*
 * Plays the kernel's side of usbfs in memory, so that libusb can find, claim and talk to devices
 * that do not exist. Plugging adds a device record to the umockdev test bed and attaches a
 * handler, which then answers the ioctls made on the device's node. Transfers are submitted first
 * and reaped later: bulk OUT data goes into a queue, and reaping a bulk IN transfer takes it out
 * again, which makes the echo. The test thread changes the same state through the device's
 * methods, under one mutex. Unplugging ends pending transfers before the removal is announced.
 */
#include "usb_emulator.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

namespace hublane::test {

namespace {

// Appends two lower-case digits for each byte, high half first, so 0x1F becomes "1f".
void AppendHex(std::string& out, const std::vector<std::uint8_t>& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
}

// The device descriptor is followed directly by the configuration with its interface and
// endpoints. Two-byte values go low byte first: vendor 0x1234 becomes 0x34, 0x12. The
// configuration's total of 32 is 9 + 9 + 7 + 7, so adding an endpoint means changing that total
// and the interface's endpoint count as well.
std::vector<std::uint8_t> Descriptors(std::uint16_t vendorId, std::uint16_t productId)
{
    const auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
    return {
        // device: USB 2.0, vendor class, 64-byte control pipe, strings 1 2 3, one configuration
        18,
        1,
        0x00,
        0x02,
        0xFF,
        0x00,
        0x00,
        64,
        lo(vendorId),
        hi(vendorId),
        lo(productId),
        hi(productId),
        0x00,
        0x01,
        1,
        2,
        3,
        1,
        // configuration 1: 32 bytes in all, one interface
        9,
        2,
        32,
        0,
        1,
        1,
        0,
        0x80,
        50,
        // interface 0: two endpoints, vendor class
        9,
        4,
        0,
        0,
        2,
        0xFF,
        0x00,
        0x00,
        0,
        // bulk IN 0x81 and bulk OUT 0x01, 512 bytes
        7,
        5,
        0x81,
        0x02,
        0x00,
        0x02,
        0,
        7,
        5,
        0x01,
        0x02,
        0x00,
        0x02,
        0,
    };
}

// A string descriptor of ASCII text.
std::vector<std::uint8_t> StringDescriptor(const std::string& text)
{
    // Each character takes two bytes after a two-byte head, so "Echo" gives a length of 10. The
    // length must fit one byte, which limits the text to 126 characters.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// One emulated device, used from two threads: umockdev's, through OnIoctl, and the test's, through
// the overridden methods. The public methods that touch changing state take m_mutex, while the
// private helpers count on Handle holding it.
class Device final : public EmulatedDevice {
public:
    Device(std::string serial, std::string devnode, std::string syspath)
        : m_serial(std::move(serial)), m_devnode(std::move(devnode)), m_syspath(std::move(syspath)),
          m_handler(umockdev_ioctl_base_new())
    {
        // The handler keeps this bare pointer, so the object must neither move nor die while
        // ioctls can still arrive.
        g_signal_connect_after(m_handler, "handle-ioctl", G_CALLBACK(&Device::OnIoctl), this);
    }
    ~Device() override
    {
        // Transfers that were never reaped still own the reference taken in Submit; for reaped
        // ones, Hand has dropped it already.
        for (Urb& urb : m_flying) {
            umockdev_ioctl_data_unref(urb.data);
        }
        for (Urb& urb : m_discarded) {
            umockdev_ioctl_data_unref(urb.data);
        }
        g_object_unref(m_handler);
    }

    void Speak(const std::vector<std::uint8_t>& bytes) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each call adds a chunk of its own. A reap takes from the front chunk alone, so the bytes
        // of two calls never share one transfer.
        m_inQueue.push_back(bytes);
    }
    void SetStuck(bool stuck) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is looked at only when an OUT transfer is submitted. One taken while stuck
        // stays pending after the flag is cleared, until it is discarded or the device is pulled.
        m_stuck = stuck;
    }
    bool WaitOutSubmitted(unsigned count) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts all bulk OUT transfers since the device was made, not those now pending, so it
        // returns at once if the number was reached earlier. False means 20 seconds went by.
        return m_outChanged.wait_for(lock, std::chrono::seconds(20), [&] { return m_outSubmitted >= count; });
    }
    void BindKernelDriver() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // This affects the next claim; an interface already claimed stays with its opener.
        m_kernelDriver = true;
    }
    bool KernelDriverBound() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kernelDriver;
    }
    void StallNextIn() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Works once: the next reap that meets a waiting IN transfer uses it up.
        m_stallIn = true;
    }
    unsigned InSubmitted() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts bulk IN transfers only; control requests do not show here.
        return m_inSubmitted;
    }
    // Every transfer in flight ends as "device removed"; later ones fail.
    void Pull()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never cleared again: plugging the same serial number back in makes a new Device.
        m_gone = true;
        for (Urb& urb : m_flying) {
            // The transfers are only marked as finished. They stay in the list so that their
            // submitter can still reap them and learn that the device is gone.
            urb.ready = true;
            urb.status = -ENODEV;
            urb.actual = 0;
        }
    }

    UMockdevIoctlBase* Handler() const { return m_handler; }
    const std::string& Devnode() const { return m_devnode; }
    const std::string& Syspath() const { return m_syspath; }

private:
    // A submitted transfer. It owns one reference to data, which passes along as the entry moves
    // from m_flying to m_discarded or out to Hand. A copy would not add a reference, so just one
    // entry may hold it.
    struct Urb {
        UMockdevIoctlClient* client = nullptr;  // the opener (one per open file) that submitted it
        UMockdevIoctlData* data = nullptr;      // its urb, resolved with its buffer
        bool in = false;
        bool ready = false;  // may be reaped (IN: once data waits)
        int status = 0;
        int actual = 0;
        std::vector<std::uint8_t> reply;  // control IN: the data to hand back
    };

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        return static_cast<Device*>(self)->Handle(client) ? TRUE : FALSE;
    }

    // Holds the mutex for the whole request. Submit, Reap and Discard run under it and must not
    // lock again, as std::mutex is not recursive. Returning false leaves the ioctl to umockdev;
    // after true, the request must have been completed.
    bool Handle(UMockdevIoctlClient* client)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Resolving follows the pointer held in the argument and yields memory that can be
            // read and written here, with a reference to drop afterwards. Announcing reap after
            // disconnect matters for unplugging: the transfers ended by Pull are collected when
            // the device is already gone.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(caps->data) =
                USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_data_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_GETDRIVER: {
            // ENODATA is how usbfs says that no driver is bound to the interface.
            if (!m_kernelDriver) {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return true;
            }
            UMockdevIoctlData* query = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            std::snprintf(reinterpret_cast<usbdevfs_getdriver*>(query->data)->driver, USBDEVFS_MAXDRIVERNAME,
                          "emulated");
            umockdev_ioctl_data_unref(query);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_IOCTL: {
            // Detaching (disconnect) and giving back (connect) the kernel driver.
            UMockdevIoctlData* request = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            // The code is copied out first, because the data may not be touched once its reference
            // is dropped.
            const int code = reinterpret_cast<usbdevfs_ioctl*>(request->data)->ioctl_code;
            umockdev_ioctl_data_unref(request);
            if (code != static_cast<int>(USBDEVFS_DISCONNECT) && code != static_cast<int>(USBDEVFS_CONNECT)) {
                return false;
            }
            // Disconnect clears the flag and connect sets it, which is what KernelDriverBound
            // reports to the test.
            m_kernelDriver = code == static_cast<int>(USBDEVFS_CONNECT);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
            // One opener at a time may claim the interface, and not while a
            // kernel driver holds it, as the kernel has it.
            if (!m_gone && (m_kernelDriver || (m_claimedBy != nullptr && m_claimedBy != client))) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return true;
            }
            m_claimedBy = client;
            umockdev_ioctl_client_complete(client, m_gone ? -1 : 0, m_gone ? ENODEV : 0);
            return true;
        case USBDEVFS_RELEASEINTERFACE:
            // Only the opener holding the claim can give it up; a release from another one leaves
            // it in place.
            if (m_claimedBy == client) {
                m_claimedBy = nullptr;
            }
            umockdev_ioctl_client_complete(client, m_gone ? -1 : 0, m_gone ? ENODEV : 0);
            return true;
        // These requests change nothing in the emulated state. Queued bytes therefore survive the
        // clearing of a halted endpoint and go to the next read.
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
            umockdev_ioctl_client_complete(client, m_gone ? -1 : 0, m_gone ? ENODEV : 0);
            return true;
        case USBDEVFS_SUBMITURB: Submit(client, arg); return true;
        // Both forms are answered alike and at once; with nothing to reap, the caller gets EAGAIN.
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: Reap(client, arg); return true;
        case USBDEVFS_DISCARDURB: Discard(client, arg); return true;
        default: return false;
        }
    }

    // Takes a transfer in and completes the ioctl with success even when the transfer itself has
    // failed: that outcome travels in the entry's status and is seen at the reap.
    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        if (m_gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        // This reference is kept in the entry until Hand drops it, unlike the buffer's, which is
        // released at the end of this method.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // After this, the buffer pointer inside the urb leads to memory usable here, and Reap and
        // Hand later write received data through it.
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb->buffer_length), nullptr);
        Urb entry;
        entry.client = client;
        entry.data = urbData;
        // The top bit of an endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
        entry.in = (urb->endpoint & 0x80) != 0;
        const auto* bytes = buffer != nullptr ? buffer->data : nullptr;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // Control requests are answered even while the device is stuck, and count in neither
            // of the two counters.
            Control(bytes, urb->buffer_length, entry);
        } else if (entry.in) {
            // Nothing is looked up yet: the transfer waits in m_flying until a reap finds data for
            // it.
            ++m_inSubmitted;
        } else {
            ++m_outSubmitted;
            // The woken test cannot go on before Handle releases the mutex, and by then the
            // transfer is in m_flying. A Pull right after WaitOutSubmitted thus finds it.
            m_outChanged.notify_all();
            if (!m_stuck) {
                // The whole transfer becomes one chunk. With a length of 0 the chunk is empty, and
                // that is how a zero-length packet finds its way back.
                m_inQueue.emplace_back(bytes, bytes + urb->buffer_length);  // echo
                entry.ready = true;
                entry.actual = urb->buffer_length;
            }
        }
        if (buffer != nullptr) {
            umockdev_ioctl_data_unref(buffer);
        }
        m_flying.push_back(std::move(entry));
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Answers a control request at once: the setup packet is in bytes[0..8).
    void Control(const std::uint8_t* bytes, int length, Urb& entry)
    {
        // Failures are ready too: a stall is reported through the status when the transfer is
        // reaped.
        entry.ready = true;
        if (bytes == nullptr || length < 8) {
            entry.status = -EPIPE;
            return;
        }
        const std::uint8_t type = bytes[0];
        const std::uint8_t request = bytes[1];
        const unsigned value = bytes[2] | (bytes[3] << 8);
        const unsigned wanted = bytes[6] | (bytes[7] << 8);
        // The standard request for a string descriptor: the value's high byte is the descriptor
        // type 3, its low byte the index. Indexes 1 to 3 are the ones the device descriptor names,
        // and any other index above 0 stalls.
        if (type == 0x80 && request == 0x06 && (value >> 8) == 3) {
            const unsigned index = value & 0xFF;
            static const std::vector<std::uint8_t> kLanguages{4, 3, 0x09, 0x04};
            const std::vector<std::uint8_t> reply = index == 0   ? kLanguages
                                                    : index == 1 ? StringDescriptor("Hublane")
                                                    : index == 2 ? StringDescriptor("Echo")
                                                    : index == 3 ? StringDescriptor(m_serial)
                                                                 : std::vector<std::uint8_t>{};
            if (reply.empty()) {
                entry.status = -EPIPE;
                return;
            }
            // A descriptor longer than asked for is cut: "Echo" takes 10 bytes, and a request for
            // 4 gets the first 4.
            entry.reply.assign(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), wanted));
        } else if (request == kStoreRequest && type == 0x40) {
            // Takes the smaller of the announced length and what follows the setup packet, so it
            // never reads past the buffer. Twelve bytes announcing 4 store 12 - 8 = 4.
            m_stored.assign(bytes + 8, bytes + 8 + std::min<int>(wanted, length - 8));
            entry.actual = static_cast<int>(m_stored.size());
            // Returns early because the line at the end would set the count from the reply, which
            // is empty for a store.
            return;
        } else if (request == kFetchRequest && type == 0xC0) {
            // The stored bytes stay, so they can be fetched again. Asking for 16 with four stored
            // gives four.
            entry.reply.assign(m_stored.begin(),
                               m_stored.begin() + std::min<std::size_t>(m_stored.size(), wanted));
        } else {
            entry.status = -EPIPE;  // kStallRequest and everything unknown
            return;
        }
        entry.actual = static_cast<int>(entry.reply.size());
    }

    // Reports a finished transfer to its submitter and gives up the entry's reference. The caller
    // must have taken the entry out of its list first, or the destructor would drop that reference
    // a second time.
    void Hand(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Urb& urb)
    {
        auto* out = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
        out->status = urb.status;
        out->actual_length = urb.actual;
        auto* buffer = static_cast<std::uint8_t*>(out->buffer);
        if (!urb.reply.empty()) {
            // Control data belongs behind the eight setup bytes in the same buffer. Bulk transfers
            // have no reply here; Reap has already copied their bytes.
            std::memcpy(buffer + 8, urb.reply.data(), urb.reply.size());
        }
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // The submitter recognizes its transfer by the urb's address, which is stored where the
        // argument points.
        umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
        umockdev_ioctl_data_unref(pointer);
        umockdev_ioctl_data_unref(urb.data);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Gives the opener one finished transfer of its own: a discarded one if there is any, else the
    // oldest in flight that is ready or can be made so. Transfers that are not ready are passed
    // over, so a stuck OUT does not hold up an IN behind it.
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        const auto discarded = std::find_if(m_discarded.begin(), m_discarded.end(),
                                            [&](const Urb& urb) { return urb.client == client; });
        if (discarded != m_discarded.end()) {
            Urb urb = std::move(*discarded);
            m_discarded.erase(discarded);
            // ENOENT marks a cancelled transfer. Count and reply are cleared too, so that no data
            // seems to have arrived.
            urb.status = -ENOENT;
            urb.actual = 0;
            urb.reply.clear();
            Hand(client, arg, urb);
            return;
        }
        for (auto it = m_flying.begin(); it != m_flying.end(); ++it) {
            if (it->client != client) {
                continue;
            }
            // Checked before the data, so the halt hits the first waiting IN transfer and the
            // queued bytes are left for the next one.
            if (it->in && !it->ready && m_stallIn) {
                // The endpoint halts at the head of its queue.
                m_stallIn = false;
                it->ready = true;
                it->status = -EPIPE;
            }
            // Data meets its transfer only here, oldest chunk to oldest waiting transfer, which
            // keeps the stream in order. After Pull the transfers are ready already and get no
            // more data.
            if (it->in && !it->ready && !m_inQueue.empty()) {
                auto* urb = reinterpret_cast<usbdevfs_urb*>(it->data->data);
                std::vector<std::uint8_t>& chunk = m_inQueue.front();
                // A chunk larger than the buffer is handed out in parts: 10 bytes into buffers of
                // 4 come as 4, 4 and 2. An empty chunk gives 0 and is then removed, finishing the
                // transfer without data.
                const std::size_t take =
                    std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(urb->buffer_length));
                if (take > 0) {
                    std::memcpy(urb->buffer, chunk.data(), take);
                }
                chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
                if (chunk.empty()) {
                    m_inQueue.pop_front();
                }
                it->ready = true;
                it->actual = static_cast<int>(take);
            }
            if (it->ready) {
                // Moved out before the erase, which destroys the list's element.
                Urb urb = std::move(*it);
                m_flying.erase(it);
                Hand(client, arg, urb);
                return;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
    }

    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        // The argument holds the address of the submitter's urb, the same one that was recorded
        // when Submit resolved it.
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        auto it = std::find_if(m_flying.begin(), m_flying.end(),
                               [&](const Urb& urb) { return urb.data->client_addr == address; });
        if (it == m_flying.end()) {
            // The transfer is not in flight, for instance because it was reaped just before the
            // cancel.
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        // Discarding only moves the entry; the submitter learns of the cancel from its next reap.
        m_discarded.push_back(std::move(*it));
        m_flying.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    const std::string m_serial;
    const std::string m_devnode;
    const std::string m_syspath;
    UMockdevIoctlBase* m_handler;
    // m_mutex guards everything below: the handler runs on umockdev's
    // thread, the test drives the device from its own.
    mutable std::mutex m_mutex;
    // In order of submission, which is the order in which Reap looks through them.
    std::list<Urb> m_flying;
    std::deque<Urb> m_discarded;
    // One element for each echoed transfer or call of Speak; a partly read chunk stays at the
    // front.
    std::deque<std::vector<std::uint8_t>> m_inQueue;
    std::vector<std::uint8_t> m_stored;
    unsigned m_inSubmitted = 0;
    unsigned m_outSubmitted = 0;
    std::condition_variable m_outChanged;
    // Only compared, never followed, so it need not keep the opener alive.
    UMockdevIoctlClient* m_claimedBy = nullptr;
    bool m_stuck = false;
    bool m_stallIn = false;
    bool m_kernelDriver = false;
    bool m_gone = false;
};

}  // namespace

struct EmulatedBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    // Held by pointer so that a growing vector does not move the devices: Plug hands out
    // references and the handlers keep bare pointers. Unplugged devices stay here until the bus is
    // destroyed.
    std::vector<std::unique_ptr<Device>> devices;
    // Only counts up, so a replugged device gets a new node and a new port name.
    unsigned nextAddress = 2;
};

EmulatedBus::EmulatedBus() : m_impl(std::make_unique<Impl>())
{
    // umockdev_in_mock_environment() answers no under the wrapper here, so
    // the preload itself is looked for.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) {
        m_impl->testbed = umockdev_testbed_new();
    }
}

EmulatedBus::~EmulatedBus()
{
    // The test bed first: its worker thread, which runs the devices'
    // handlers, has ended when it is gone.
    if (m_impl->testbed != nullptr) {
        g_object_unref(m_impl->testbed);
    }
    m_impl->devices.clear();
}

// Plug and Unplug use the test bed without looking, so they may be called only when this is true.
bool EmulatedBus::Usable() const { return m_impl->testbed != nullptr; }

EmulatedDevice& EmulatedBus::Plug(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial)
{
    const unsigned address = m_impl->nextAddress++;
    char number[8];
    // The node name has three digits and the port name none to spare: address 2 gives
    // /dev/bus/usb/001/002 and 1-2.
    std::snprintf(number, sizeof number, "%03u", address);
    const std::string devnode = std::string("/dev/bus/usb/001/") + number;
    const std::string name = "1-" + std::to_string(address);
    auto device = std::make_unique<Device>(serial, devnode, "/sys/devices/usb1/" + name);
    // The handler is attached before the device appears, so whoever opens the node on seeing it
    // finds its ioctls answered.
    umockdev_testbed_attach_ioctl(m_impl->testbed, devnode.c_str(), device->Handler(), nullptr);
    // A umockdev record: path, node, properties, then attributes, with the descriptors as hex. The
    // escaped line breaks end the attribute values, as they do in sysfs.
    std::string record =
        "P: /devices/usb1/" + name + "\nN: bus/usb/001/" + number +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" + number +
        "\nE: DEVNAME=" + devnode + "\nA: busnum=1\\n\nA: devnum=" + std::to_string(address) +
        "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nH: descriptors=";
    AppendHex(record, Descriptors(vendorId, productId));
    record += "\n";
    umockdev_testbed_add_from_string(m_impl->testbed, record.c_str(), nullptr);
    m_impl->devices.push_back(std::move(device));
    return *m_impl->devices.back();
}

void EmulatedBus::Unplug(EmulatedDevice& device)
{
    // The cast is unchecked, so the device must be one that Plug returned.
    auto& own = static_cast<Device&>(device);
    // Transfers end first, so a host reacting to the notice finds them already failed. The notice
    // names the device's path and goes out while the device is still in the test bed; the removal
    // comes last.
    own.Pull();
    // Removing a device from the test bed sends no notice of its own.
    umockdev_testbed_uevent(m_impl->testbed, own.Syspath().c_str(), "remove");
    umockdev_testbed_remove_device(m_impl->testbed, own.Syspath().c_str());
}

}  // namespace hublane::test
