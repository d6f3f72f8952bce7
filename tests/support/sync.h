// Test support: a one-shot event and a latch with bounded waits, so that a
// concurrency test fails instead of hanging when the awaited step never
// comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

// Threads that meet: each arrives once and waits for the others.
//
// std::latch is no substitute. Where libstdc++ 12 has no futex (MinGW, so
// the Windows build), its wait reads the latch's version word before it
// takes the mutex it then waits under, and the last arrival bumps that word
// and notifies without taking the mutex: an arrival that falls between the
// read and the wait is missed, and the waiter sleeps for good. Under Wine
// two threads meeting at one, round after round, hung within a few
// thousand rounds.
class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : m_count(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // True when every thread has arrived within the timeout.
    bool ArriveAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_count > 0 && --m_count == 0) {
            m_cv.notify_all();
        }
        return m_cv.wait_for(lock, timeout, [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::ptrdiff_t m_count;
};

// Turns a hang into a failure: unless destroyed within the limit, it names
// what was stuck and ends the test process with a failure code, so that a
// deadlock fails the test run instead of holding it up.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
        : m_what(std::move(what)), m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: %s is stuck after %lld s\n", m_what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace hublane::test
