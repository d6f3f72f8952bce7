// What every thread of the stress run is doing right now, and the watchdog
// that turns a step taking too long into a failure naming the stuck
// threads.
//
// Each thread that takes part (application, module, controller and trace
// threads, and the modules' own event threads while they run a callback)
// holds a slot of the board. A step pushes a frame (a static text and a
// handle, with its start time) for its duration; steps nest, as a callback
// runs inside a call. The watchdog reads the slots without locks: every
// field is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace hublane::stress {

// The calling thread on the board ("app", 3) for the scope's lifetime:
// made first thing in each thread of the program. (No thread_local object
// with a destructor releases the slot: on MinGW such destructors may run
// after the thread's storage is gone.)
class BoardMember {
public:
    BoardMember(const char* role, unsigned index) noexcept;
    ~BoardMember();
    BoardMember(const BoardMember&) = delete;
    BoardMember& operator=(const BoardMember&) = delete;
};

// One step of the calling thread, for the scope's lifetime. A thread that
// is no member (a module's event thread running a callback) holds a slot
// from its outermost step to that step's end.
class Step {
public:
    explicit Step(const char* what, std::uint64_t handle = 0) noexcept;
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    bool m_pushed;
    bool m_claimed;
};

// Scans the board twice a second. A step older than the hang limit, or a
// run that outlasts its deadline, prints every thread's steps and ends the
// process with exit code 3.
class Watchdog {
public:
    Watchdog(std::chrono::seconds hangLimit, std::chrono::seconds deadline);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Run();

    const std::chrono::seconds m_hangLimit;
    const std::chrono::steady_clock::time_point m_deadline;
    std::mutex m_mutex;  // guards m_done; a leaf
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace hublane::stress
