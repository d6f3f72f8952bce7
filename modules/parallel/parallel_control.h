// The HlParallel module object and its control, one per connection.
// HL_DEFINE_MODULE in parallel_module.cpp makes them the module's entries.
#pragma once

#include "parallel_record.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane::hlparallel {

class CParallelModule : public sdk::CModuleBase {
public:
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override;
    void DoTerminate() override { m_lateThreads.JoinAll(); }

    // The poller threads that a callback's close could not join.
    sdk::CLateThreads& LateThreads() noexcept { return m_lateThreads; }

    // The seam that the ports of this module send their driver requests
    // through: the system's, unless a test put its double here before the
    // first control was made.
    parallel::IDeviceCalls* DeviceCalls() const noexcept { return m_calls; }
    void UseDeviceCalls(parallel::IDeviceCalls* calls) noexcept { m_calls = calls; }

private:
    sdk::CLateThreads m_lateThreads;
    parallel::IDeviceCalls* m_calls = nullptr;  // null: the system's
};

class CParallelControl : public sdk::CControlBase {
public:
    CParallelControl(CParallelModule& module, IPortEvent* sink);
    ~CParallelControl() override;

    HL_RESULT DoShutdown() override;

protected:
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE handle) override;
    HL_RESULT DoClose() override;
    HL_RESULT DoLock() override;
    HL_RESULT DoUnlock() override;
    HL_RESULT DoSend(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t value3,
                     std::uint32_t* word) override;
    HL_RESULT DoCancelOperation() override;
    HL_RESULT DoResetDevice() override;
    HL_RESULT DoExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                               std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                               std::uint32_t* word) override;
    HL_RESULT DoGetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t* value) override;
    HL_RESULT DoSetProperty(std::uint32_t value1, std::uint32_t propertyId, std::uint64_t value) override;
    HL_RESULT DoGetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value) override;

private:
    // What a feature of the open port is known to do.
    enum Known : int { kLacking = 0, kWorks = 1, kUnknown = 2 };

    // What the poller thread of one open uses; it holds a reference of its
    // own, so all of it outlives this control when an application callback
    // deletes the control on the poller thread.
    struct CShared {
        CShared(sdk::CEventRef source, bool held, parallel::IDeviceCalls* calls)
            : events(std::move(source)), port(calls), hold(held)
        {
        }
        sdk::CEventRef events;
        parallel::CParallelPort port;
        sdk::CReceiveHold hold;
        std::atomic<bool> stop{false};
        std::atomic<std::uint32_t> pollMs{HL_PAR_DEFAULT_POLL_MS};
        std::atomic<std::uint64_t> received{0};
        std::atomic<int> status{kUnknown};   // status lines: Known
        std::atomic<int> reverse{kUnknown};  // reverse channel: Known
        // wakeLock orders the stop against the poller's sleep on wake
        // between readings, so that a stop always ends the sleep. A leaf
        // lock, never held while the port is called.
        std::mutex wakeLock;
        std::condition_variable wake;
    };

    static void PollLoop(std::shared_ptr<CShared> shared);
    // One pass of the poller: the status lines, then what the reverse
    // channel holds; false once the device is gone.
    static bool PollOnce(CShared& shared, parallel::StatusLines& last, bool& haveLast,
                         std::vector<unsigned char>& buffer);
    static void Notice(CShared& shared, std::atomic<int>& feature, HL_RESULT code);
    // Tells the poller to stop and joins it, unless this is the poller's
    // own thread (a callback closing its connection): the module joins it
    // then at "Terminate".
    void StopPoller(std::unique_lock<std::mutex>& lock);
    HL_RESULT CloseDevice();
    // The port of the open connection for one call made outside m_lock;
    // null (with the result) when the port is not open. EndCall ends it.
    std::shared_ptr<CShared> BeginCall(HL_RESULT& result);
    void EndCall();

    CParallelModule& m_module;
    std::shared_ptr<CShared> m_shared;  // null until the first open
    // m_lock guards m_shared and the fields below. It is never held while
    // the port is called (a request may wait in the driver behind a write),
    // while the poller is joined, or by the poller thread, so callbacks may
    // call into the connection.
    std::mutex m_lock;
    std::condition_variable m_callsDone;
    bool m_open = false;
    bool m_closing = false;  // Close is waiting for calls and the poller
    unsigned m_callsInFlight = 0;
    std::atomic<std::uint32_t> m_sendTimeoutMs{0};
    std::atomic<std::uint64_t> m_sent{0};
    std::thread m_poller;
};

}  // namespace hublane::hlparallel
