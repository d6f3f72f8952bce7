// Test support: a one-shot event with a bounded wait, so that a concurrency
// test fails instead of hanging when the awaited step never comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hublane::test {

class Event {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cv.notify_all();
    }
    bool IsSet()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_set;
    }
    // True when set within the timeout: the watchdog of every wait.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

}  // namespace hublane::test
