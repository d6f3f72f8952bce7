// The HlSerial module object and its control, one per connection.
#pragma once

#include "serial_record.h"

#include <hublane/module_sdk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hublane::hlserial {

class CSerialModule : public sdk::CModuleBase {
public:
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override;
    // Joins the reader threads that outlived their control (see
    // CSerialControl::StopReader), so none still runs module code when the
    // library is unloaded. Hublane never calls "Terminate" from a callback,
    // so this is never one of those threads.
    void DoTerminate() override;

    // Takes a reader thread that cannot be joined where it was stopped.
    void AdoptReader(std::thread reader);

private:
    // m_orphansLock guards m_orphans; a leaf lock.
    std::mutex m_orphansLock;
    std::vector<std::thread> m_orphans;
};

class CSerialControl : public sdk::CControlBase {
public:
    CSerialControl(CSerialModule& module, IPortEvent* sink);
    ~CSerialControl() override;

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
    // What the reader thread of one open uses; it holds a reference of its
    // own, so all of it outlives this control when an application callback
    // deletes the control on the reader thread.
    struct CShared {
        CShared(sdk::CEventRef source, bool held) : events(std::move(source)), hold(held) {}
        sdk::CEventRef events;
        // The reader waits here before reading while the application holds
        // receiving; Close aborts it.
        sdk::CReceiveHold hold;
        serial::CSerialPort port;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint16_t> readGapMs{0};
    };

    static void ReadLoop(std::shared_ptr<CShared> shared);
    // Joins the reader, which was told to stop; on the reader's own thread (a callback
    // closing its connection) the module joins it at "Terminate".
    void StopReader(std::unique_lock<std::mutex>& lock);
    HL_RESULT CloseDevice();
    HL_RESULT ApplySettings(const serial::LineSettings& settings, std::uint16_t readGapMs);

    CSerialModule& m_module;
    std::shared_ptr<CShared> m_shared;  // null until the first open
    // m_lock guards m_shared and the fields below, and every call into the port
    // except Write, Read and the interrupts, which may run beside others.
    // Taken by every operation; never held while a Write waits or while the
    // reader is joined, and never taken by the reader thread, so callbacks
    // may call into the connection.
    std::mutex m_lock;
    std::condition_variable m_sendsDone;
    bool m_open = false;
    bool m_closing = false;  // Close is waiting for sends and the reader
    unsigned m_sendsInFlight = 0;
    serial::LineSettings m_settings;
    std::uint16_t m_readGapMs = 0;
    std::uint64_t m_sent = 0;
    std::thread m_reader;
};

}  // namespace hublane::hlserial
