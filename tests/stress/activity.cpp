/*
 * Keeps a fixed board of what the threads are doing and ends the process when one of them hangs. A
 * thread reaches its slot through t_slot; BoardMember claims it, or else the thread's outermost
 * Step. Steps fill and drop frames like a stack, so they must end on their own thread in reverse
 * order. When the board or a slot is full, work goes untracked and is not refused. Watchdog scans
 * the board from a thread of its own and prints it before it exits.
 */
#include "stress/activity.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace hublane::stress {

namespace {

constexpr std::size_t kSlots = 512;
constexpr int kFrames = 12;

// The steady clock, so that a change of the system time cannot make a step look stuck.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Frame {
    std::atomic<const char*> what{nullptr};
    std::atomic<std::uint64_t> handle{0};
    std::atomic<std::int64_t> since{0};
};

struct Slot {
    std::atomic<bool> used{false};
    std::atomic<const char*> role{nullptr};
    std::atomic<unsigned> index{0};
    // Frames below depth are live; only the owning thread writes them.
    std::atomic<int> depth{0};
    std::array<Frame, kFrames> frames;
};

std::array<Slot, kSlots> g_board;

Slot* Claim(const char* role, unsigned index)
{
    for (Slot& slot : g_board) {
        bool expected = false;
        // The exchange lets one thread win a free slot when several try at once. The watchdog may
        // see the slot before the stores below are done.
        if (slot.used.compare_exchange_strong(expected, true)) {
            slot.role.store(role);
            slot.index.store(index);
            slot.depth.store(0);
            return &slot;
        }
    }
    return nullptr;  // a full board: this thread goes untracked
}

// The calling thread's slot, or null. Trivially destructible on purpose.
thread_local Slot* t_slot = nullptr;
// Counts claims, not threads: an event thread gets a new number each time its outermost step
// begins.
std::atomic<unsigned> g_eventThreads{0};

void PrintBoard(std::int64_t now)
{
    for (const Slot& slot : g_board) {
        if (!slot.used.load()) {
            continue;
        }
        const char* role = slot.role.load();
        const int depth = slot.depth.load();
        std::fprintf(stderr, "  %s %u:%s\n", role != nullptr ? role : "?", slot.index.load(),
                     depth == 0 ? " idle" : "");
        for (int i = 0; i < depth && i < kFrames; ++i) {
            const Frame& frame = slot.frames[static_cast<std::size_t>(i)];
            const char* what = frame.what.load();
            std::fprintf(stderr, "    %s handle %llx for %lld ms\n", what != nullptr ? what : "?",
                         static_cast<unsigned long long>(frame.handle.load()),
                         static_cast<long long>(now - frame.since.load()));
        }
    }
}

}  // namespace

BoardMember::BoardMember(const char* role, unsigned index) noexcept { t_slot = Claim(role, index); }

BoardMember::~BoardMember()
{
    if (t_slot != nullptr) {
        t_slot->used.store(false);
        t_slot = nullptr;
    }
}

Step::Step(const char* what, std::uint64_t handle) noexcept : m_pushed(false), m_claimed(false)
{
    if (t_slot == nullptr) {
        t_slot = Claim("event thread", ++g_eventThreads);
        m_claimed = t_slot != nullptr;
    }
    Slot* slot = t_slot;
    if (slot == nullptr) {
        return;
    }
    const int depth = slot->depth.load();
    // A step nested deeper than kFrames is left out. m_pushed stays false, so its destructor does
    // not drop a frame belonging to an outer step.
    if (depth >= kFrames) {
        return;
    }
    Frame& frame = slot->frames[static_cast<std::size_t>(depth)];
    frame.what.store(what);
    frame.handle.store(handle);
    frame.since.store(NowMs());
    // Raised last, so that the watchdog meets the new frame only once it is filled in.
    slot->depth.store(depth + 1);
    m_pushed = true;
}

Step::~Step()
{
    Slot* slot = t_slot;
    if (m_pushed) {
        slot->depth.store(slot->depth.load() - 1);
    }
    // Only the step that claimed the slot gives it back; the steps nested in it found t_slot set.
    if (m_claimed) {
        slot->used.store(false);
        t_slot = nullptr;
    }
}

Watchdog::Watchdog(std::chrono::seconds hangLimit, std::chrono::seconds deadline)
    : m_hangLimit(hangLimit), m_deadline(std::chrono::steady_clock::now() + deadline), m_thread([this] { Run(); })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so that the change cannot slip in between Run's test of the flag
        // and its wait, where the wake-up would be lost.
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Watchdog::Run()
{
    const std::int64_t limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_hangLimit).count();
    std::unique_lock<std::mutex> lock(m_mutex);
    // False after 500 ms without m_done, which leads to a scan; true as soon as the destructor
    // sets it, which ends the loop.
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_done; })) {
        const std::int64_t now = NowMs();
        const char* stuck = nullptr;
        std::uint64_t stuckHandle = 0;
        for (const Slot& slot : g_board) {
            if (!slot.used.load()) {
                continue;
            }
            const int depth = slot.depth.load();
            for (int i = 0; i < depth && i < kFrames; ++i) {
                const Frame& frame = slot.frames[static_cast<std::size_t>(i)];
                if (now - frame.since.load() > limitMs) {
                    // A later match overwrites an earlier one, so the headline names the last
                    // stuck step found; the board printed below shows them all.
                    stuck = frame.what.load();
                    stuckHandle = frame.handle.load();
                }
            }
        }
        const bool late = std::chrono::steady_clock::now() > m_deadline;
        if (stuck == nullptr && !late) {
            continue;
        }
        if (stuck != nullptr) {
            std::fprintf(stderr, "HANG: \"%s\" (handle %llx) has taken more than %lld s; every thread:\n", stuck,
                         static_cast<unsigned long long>(stuckHandle),
                         static_cast<long long>(m_hangLimit.count()));
        } else {
            std::fprintf(stderr, "HANG: the run did not end by its deadline; every thread:\n");
        }
        PrintBoard(now);
        std::fflush(stderr);
        // Ends the process without destructors or exit handlers, which could wait for the very
        // threads that are stuck. Hence the flush before it.
        std::_Exit(3);
    }
}

}  // namespace hublane::stress
