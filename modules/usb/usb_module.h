// The HlUsb module object and its control, one per connection. The logic
// here sits on the USB layer (platform/usb.h) alone, so the tests can run it
// on a fake of that layer.
#pragma once

#include "usb_record.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane::hlusb {

class CUsbModule : public sdk::CModuleBase {
public:
    // Opens the USB stack; hot-plug notices become module-level events.
    HL_RESULT DoInitialize() override;
    // Joins the reader threads that outlived their control, then closes
    // the stack. Hublane never calls "Terminate" from a callback, so this
    // is never one of those threads.
    void DoTerminate() override;
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override;

    usb::CUsbHost& Host() noexcept { return m_host; }
    // The reader threads that a callback's close could not join.
    sdk::CLateThreads& LateThreads() noexcept { return m_lateThreads; }

private:
    usb::CUsbHost m_host;
    sdk::CLateThreads m_lateThreads;
};

// Counters that outlive a link: they count since HL_Open.
struct LinkStats {
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
};

// One open device, shared by the control and its reader thread, so the
// reader never touches the control object.
struct Link {
    Link(sdk::CEventRef source, std::shared_ptr<LinkStats> counters, bool held)
        : events(std::move(source)), stats(std::move(counters)), hold(held)
    {
    }
    sdk::CEventRef events;
    std::shared_ptr<LinkStats> stats;
    usb::CUsbDevice device;
    sdk::CReceiveHold hold;
    // Set before the control drops the link: the reader then ends quietly.
    std::atomic<bool> closing{false};
    // Set once by whoever sees the device gone first (reader or Send),
    // which also raises the lost event.
    std::atomic<bool> lost{false};
};

class CUsbControl final : public sdk::CControlBase {
public:
    CUsbControl(CUsbModule& module, IPortEvent* sink);
    ~CUsbControl() override;

    HL_RESULT DoShutdown() override;

protected:
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE handle) override;
    HL_RESULT DoClose() override;
    HL_RESULT DoLock() override;
    HL_RESULT DoUnlock() override;
    HL_RESULT DoSend(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t length,
                     std::uint32_t* word) override;
    HL_RESULT DoCancelOperation() override;
    HL_RESULT DoResetDevice() override;
    HL_RESULT DoExtendFunction(std::uint32_t function, std::uint32_t value2, const void* inBuffer,
                               std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                               std::uint32_t* word) override;
    HL_RESULT DoGetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value) override;
    HL_RESULT DoSetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value) override;
    HL_RESULT DoGetCapability(std::uint32_t value1, std::uint32_t capabilityId, std::uint64_t* value) override;

private:
    // Opens the device of m_request and starts its reader; the caller holds
    // no lock. Fails with HL_USB_ERR_CANCELLED when the port was closed or
    // opened again meanwhile (generation changed).
    HL_RESULT Connect(std::uint64_t generation);
    // Takes the link out of the control and ends it: waits for the sends
    // and control transfers using it, stops and joins its reader, closes
    // the device. lock is m_lock, held on entry and on return.
    void DropLink(std::unique_lock<std::mutex>& lock);
    // Drops the current link and opens the device again.
    HL_RESULT Reconnect();
    // The link for a transfer, counted in flight, and the transfer's
    // timeout (one of the timeout fields); null when there is no link.
    std::shared_ptr<Link> BeginTransfer(std::uint32_t CUsbControl::*timeout, std::uint32_t& timeoutMs);
    void EndTransfer();
    HL_RESULT ControlTransfer(const void* inBuffer, std::uint32_t inLength, void* outBuffer,
                              std::uint32_t outLength, std::uint32_t* word);
    HL_RESULT ReadString(std::uint32_t which, void* outBuffer, std::uint32_t outLength, std::uint32_t* word);

    CUsbModule& m_module;
    std::shared_ptr<LinkStats> m_stats;

    // m_lock guards the fields below. Never held across a transfer, a join,
    // an open of the device or an event, so HL_CancelOperation and Close
    // always get it quickly; nothing else is taken under it.
    std::mutex m_lock;
    std::condition_variable m_transfersDone;
    bool m_open = false;
    std::uint64_t m_generation = 0;  // counts Open and Close
    UsbOpenRequest m_request;
    bool m_detachKernelDriver = false;
    bool m_receiveReleased = false;  // the receive property was set: reopens do not hold
    std::shared_ptr<Link> m_link;
    std::thread m_reader;
    unsigned m_transfersInFlight = 0;
    std::uint32_t m_sendTimeoutMs = 0;
    std::uint32_t m_controlTimeoutMs = 5000;
};

}  // namespace hublane::hlusb
