// RFCOMM on BlueZ: AF_BLUETOOTH sockets from the kernel, and the service
// discovery client of BlueZ's own library (libbluetooth), which also
// carries the adapter lookup. Adapters are watched on a raw HCI socket.
#include "platform/bluetooth.h"

#include "platform/socket_native.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hublane::bt {

namespace {

// A kernel without the family answers EAFNOSUPPORT (the case of machines
// built without Bluetooth), a kernel without the protocol EPROTONOSUPPORT.
bool IsNoStack(int error) noexcept
{
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == ESOCKTNOSUPPORT;
}

BtStatus FromErrno(int error) noexcept
{
    if (IsNoStack(error)) {
        return BtStatus::NoStack;
    }
    switch (error) {
    case EHOSTDOWN: return BtStatus::NotFound;  // the page got no answer
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED: return BtStatus::Refused;
    case ETIMEDOUT: return BtStatus::Timeout;
    case ENETDOWN:
    case ENODEV:
    case EHOSTUNREACH: return BtStatus::NoAdapter;  // no adapter routes to the device
    default: return BtStatus::Failed;
    }
}

bdaddr_t ToBdaddr(DeviceAddress device) noexcept
{
    // BlueZ keeps the address with its last byte first.
    bdaddr_t address{};
    for (int i = 0; i < 6; ++i) {
        address.b[i] = static_cast<std::uint8_t>(device >> (8 * i));
    }
    return address;
}

// Whether a stack and a switched-on adapter are there.
BtStatus CheckAdapter() noexcept
{
    const int probe = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (probe < 0) {
        return FromErrno(errno);
    }
    ::close(probe);
    return ::hci_get_route(nullptr) < 0 ? BtStatus::NoAdapter : BtStatus::Ok;
}

// Waits for a non-blocking connect on fd to finish.
BtStatus FinishConnect(int fd, int timeoutMs, const net::CInterrupt* cancel) noexcept
{
    int error = 0;
    const net::NetStatus finished = net::native::FinishConnect(fd, timeoutMs, cancel, error);
    return finished == net::NetStatus::Failed ? FromErrno(error) : FromWait(finished);
}

}  // namespace

BtStatus ConnectRfcomm(DeviceAddress device, unsigned channel, int timeoutMs, const net::CInterrupt* cancel,
                       net::CSocket& out) noexcept
{
    out.Close();
    const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) {
        return FromErrno(errno);
    }
    net::CSocket socket;
    socket.Adopt(fd);
    const BtStatus adapter = CheckAdapter();
    if (adapter != BtStatus::Ok) {
        return adapter;
    }
    sockaddr_rc address{};
    address.rc_family = AF_BLUETOOTH;
    address.rc_bdaddr = ToBdaddr(device);
    address.rc_channel = static_cast<std::uint8_t>(channel);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
            return FromErrno(errno);
        }
        const BtStatus finished = FinishConnect(fd, timeoutMs, cancel);
        if (finished != BtStatus::Ok) {
            return finished;
        }
    }
    out = std::move(socket);
    return BtStatus::Ok;
}

BtStatus FindSerialPortChannel(DeviceAddress device, int timeoutMs, const net::CInterrupt* cancel,
                               unsigned& channel) noexcept
{
    channel = 0;
    const BtStatus adapter = CheckAdapter();
    if (adapter != BtStatus::Ok) {
        return adapter;
    }
    if (cancel != nullptr && cancel->IsSignalled()) {
        return BtStatus::Cancelled;
    }
    bdaddr_t any{};
    const bdaddr_t target = ToBdaddr(device);
    // Connected without blocking, so that the timeout and the cancel hold;
    // the question and its answer then run blocking, bounded by the
    // library's own response limit.
    sdp_session_t* session = ::sdp_connect(&any, &target, SDP_RETRY_IF_BUSY | SDP_NON_BLOCKING);
    if (session == nullptr) {
        return FromErrno(errno);
    }
    const int fd = ::sdp_get_socket(session);
    BtStatus status = FinishConnect(fd, timeoutMs, cancel);
    if (status == BtStatus::Ok) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        uuid_t serialPort;
        ::sdp_uuid16_create(&serialPort, SERIAL_PORT_SVCLASS_ID);
        std::uint32_t range =
            (static_cast<std::uint32_t>(SDP_ATTR_PROTO_DESC_LIST) << 16) | SDP_ATTR_PROTO_DESC_LIST;
        sdp_list_t* search = ::sdp_list_append(nullptr, &serialPort);
        sdp_list_t* attributes = ::sdp_list_append(nullptr, &range);
        sdp_list_t* records = nullptr;
        if (search == nullptr || attributes == nullptr ||
            ::sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records) != 0) {
            status = errno == 0 ? BtStatus::Failed : FromErrno(errno);
        } else {
            status = BtStatus::NoService;
            for (sdp_list_t* entry = records; entry != nullptr; entry = entry->next) {
                auto* record = static_cast<sdp_record_t*>(entry->data);
                sdp_list_t* protocols = nullptr;
                if (channel == 0 && ::sdp_get_access_protos(record, &protocols) == 0) {
                    const int port = ::sdp_get_proto_port(protocols, RFCOMM_UUID);
                    if (port > 0 && static_cast<unsigned>(port) <= kMaxChannel) {
                        channel = static_cast<unsigned>(port);
                        status = BtStatus::Ok;
                    }
                    for (sdp_list_t* p = protocols; p != nullptr; p = p->next) {
                        ::sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
                    }
                    ::sdp_list_free(protocols, nullptr);
                }
                ::sdp_record_free(record);
            }
            ::sdp_list_free(records, nullptr);
        }
        ::sdp_list_free(search, nullptr);
        ::sdp_list_free(attributes, nullptr);
    }
    ::sdp_close(session);
    return status;
}

namespace {

// The adapters switched on now, one bit per adapter number; false when the
// stack would not say.
bool AdaptersUp(int hciSocket, std::uint32_t& up) noexcept
{
    // The request is a count followed by that many entries.
    alignas(hci_dev_req) unsigned char storage[sizeof(hci_dev_list_req) + HCI_MAX_DEV * sizeof(hci_dev_req)] = {};
    auto* request = reinterpret_cast<hci_dev_list_req*>(storage);
    request->dev_num = HCI_MAX_DEV;
    if (::ioctl(hciSocket, HCIGETDEVLIST, storage) != 0) {
        return false;
    }
    up = 0;
    for (unsigned i = 0; i < request->dev_num && i < HCI_MAX_DEV; ++i) {
        const hci_dev_req& device = request->dev_req[i];
        if (device.dev_id < 32 && hci_test_bit(HCI_UP, const_cast<std::uint32_t*>(&device.dev_opt)) != 0) {
            up |= 1u << device.dev_id;
        }
    }
    return true;
}

// How often the adapter list is read again when no device event came: the
// stack sends those events only to privileged sockets.
constexpr int kRescanMs = 2000;

}  // namespace

// The adapter list is the truth; the stack's device events (on a raw HCI
// socket, delivered where the process may receive them) only make the
// watch look again at once instead of at its next rescan.
bool CAdapterWatch::Start(Callback callback) noexcept
{
    Stop();
    const int fd = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (fd < 0) {
        return false;
    }
    hci_filter filter{};
    hci_filter_clear(&filter);
    hci_filter_set_ptype(HCI_EVENT_PKT, &filter);
    hci_filter_set_event(EVT_STACK_INTERNAL, &filter);
    sockaddr_hci local{};
    local.hci_family = AF_BLUETOOTH;
    local.hci_dev = HCI_DEV_NONE;
    std::uint32_t known = 0;
    if (::setsockopt(fd, SOL_HCI, HCI_FILTER, &filter, sizeof filter) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || !AdaptersUp(fd, known)) {
        ::close(fd);
        return false;
    }
    m_stop.Reset();
    try {
        m_thread = std::thread([this, fd, known, callback = std::move(callback)]() mutable {
            // Closed on every way out, also when a callback ends this thread.
            struct CClose {
                int fd;
                ~CClose() { ::close(fd); }
            } closing{fd};
            unsigned char buffer[HCI_MAX_FRAME_SIZE];
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(m_stop.WaitHandle()), POLLIN, 0}};
                if (::poll(fds, m_stop.Valid() ? 2 : 1, kRescanMs) < 0 && errno != EINTR) {
                    break;
                }
                if (m_stop.IsSignalled()) {
                    break;
                }
                if ((fds[0].revents & POLLIN) != 0) {
                    [[maybe_unused]] const ssize_t ignored = ::read(fd, buffer, sizeof buffer);
                }
                std::uint32_t up = 0;
                if (!AdaptersUp(fd, up)) {
                    continue;
                }
                for (unsigned index = 0; index < 32; ++index) {
                    const std::uint32_t bit = 1u << index;
                    if ((up & bit) != (known & bit)) {
                        callback((up & bit) != 0, index);
                    }
                }
                known = up;
            }
        });
    } catch (...) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace hublane::bt
