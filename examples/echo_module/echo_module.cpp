// An IO module in one file, made with the module SDK: every Send comes
// back as a data event, raised from the connection's own thread, as from a
// device that echoes. It has no port behind it, so it shows only what a
// module is made of. This file is the module of docs/writing-a-module.md,
// piece by piece; CI checks that the two are the same text.
//
// Record: offset 0 must be non-zero (a stand-in for a port number).
// Events: 0x10000001 (data class), data = the bytes of one Send.
// Property 0x100: the bytes sent since Open.
#include <hublane/module_sdk.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kEchoEvent = 0x10000001u;
constexpr uint32_t kPropEchoed = 0x100u;
constexpr HL_RESULT kBadRecord = 0x8E710001u;
constexpr HL_RESULT kNotOpen = 0x8E710002u;

// The module-wide state: here, the echo threads that ended on their own
// (see EchoControl::StopThread). Terminate joins them, so that no thread of
// the module still runs when Hublane unloads the library.
class EchoModule final : public hublane::sdk::CModuleBase {
public:
    // The hooks that HL_DEFINE_MODULE calls are public.
    HL_RESULT DoIsPortAlive(const HL_OPEN_PARAM* param) override
    {
        return param->moduleValue0 != 0 ? HL_OK : kBadRecord;
    }
    void DoTerminate() override { m_lateThreads.JoinAll(); }

    hublane::sdk::CLateThreads& LateThreads() { return m_lateThreads; }

private:
    hublane::sdk::CLateThreads m_lateThreads;
};

// What a connection's echo thread shares with its control. The thread
// holds it through a shared_ptr and never touches the control object, so
// the control may be deleted while the thread still runs.
struct EchoQueue {
    // mutex guards queue and stopping; a leaf lock, never held while an
    // event is raised.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool stopping = false;
};

// The echo thread: raises each queued Send as a data event until stopped.
void EchoLoop(std::shared_ptr<EchoQueue> echo, hublane::sdk::CEventRef events)
{
    for (;;) {
        std::string bytes;
        {
            std::unique_lock<std::mutex> lock(echo->mutex);
            echo->changed.wait(lock, [&] { return echo->stopping || !echo->queue.empty(); });
            if (echo->stopping) {
                break;
            }
            bytes = std::move(echo->queue.front());
            echo->queue.pop_front();
        }
        // The application's callback runs here, and may close this very
        // connection: see EchoControl::StopThread.
        events.RaiseData(kEchoEvent, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

// One per connection. Hublane serialises Lock, Unlock, Send and
// SetProperty; Open, Close and GetProperty may run beside them, so the
// control guards its own state.
class EchoControl final : public hublane::sdk::CControlBase {
public:
    EchoControl(EchoModule& module, IPortEvent* sink) : CControlBase(sink), m_module(module) {}

    // Called by DeleteControl, after the event source is shut: stop the
    // thread. Public, like every hook HL_DEFINE_MODULE calls.
    HL_RESULT DoShutdown() override
    {
        StopThread();
        return HL_OK;
    }

protected:
    // The operation hooks are called by CControlBase: protected is enough.
    HL_RESULT DoOpen(const HL_OPEN_PARAM* param, HL_HANDLE /*handle*/) override
    {
        if (param->moduleValue0 == 0) {
            return kBadRecord;
        }
        StopThread();  // a port opened again after HL_PortClose
        auto echo = std::make_shared<EchoQueue>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_thread = std::thread(EchoLoop, echo, Events().Share());
            m_echo = echo;
        }
        m_echoed = 0;
        return HL_OK;
    }
    HL_RESULT DoClose() override
    {
        StopThread();
        return HL_OK;
    }
    // No device to take or give back; without these two hooks HL_Lock and
    // HL_Unlock would answer HL_ERR_NOT_SUPPORTED.
    HL_RESULT DoLock() override { return HL_OK; }
    HL_RESULT DoUnlock() override { return HL_OK; }

    HL_RESULT DoSend(uint32_t, uint32_t, const void* buffer, uint32_t length, uint32_t* word) override
    {
        std::shared_ptr<EchoQueue> echo;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            echo = m_echo;
        }
        if (!echo) {
            return kNotOpen;
        }
        {
            std::lock_guard<std::mutex> lock(echo->mutex);
            echo->queue.emplace_back(static_cast<const char*>(buffer), length);
        }
        echo->changed.notify_one();
        m_echoed += length;
        *word = length;
        return HL_OK;
    }

    HL_RESULT DoGetProperty(uint32_t, uint32_t propertyId, uint64_t* value) override
    {
        if (propertyId != kPropEchoed) {
            return HL_MODULE_NOT_SUPPORTED;
        }
        *value = m_echoed.load();
        return HL_OK;
    }

private:
    // Stops the echo thread and joins it, except on the echo thread itself:
    // an application callback that closes its own connection runs there,
    // and a thread cannot join itself. Then the module keeps the thread,
    // which sees `stopping` once the callback returns and ends on its own,
    // touching only the queue it shares; Terminate joins it.
    void StopThread()
    {
        std::shared_ptr<EchoQueue> echo;
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            echo = std::move(m_echo);
            thread = std::move(m_thread);
        }
        if (echo) {
            {
                std::lock_guard<std::mutex> lock(echo->mutex);
                echo->stopping = true;
            }
            echo->changed.notify_all();
        }
        m_module.LateThreads().JoinOrKeep(std::move(thread));
    }

    EchoModule& m_module;
    // m_mutex guards m_echo and m_thread; a leaf lock, released before the
    // thread is joined.
    std::mutex m_mutex;
    std::shared_ptr<EchoQueue> m_echo;
    std::thread m_thread;
    std::atomic<uint64_t> m_echoed{0};
};

}  // namespace

HL_DEFINE_MODULE(EchoModule, EchoControl);
