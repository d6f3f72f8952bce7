// The state that every thread of a stress run shares: the library under
// test with its fake modules and capture trace-log library, where the
// initialise/terminate cycle stands, the connection slots with what their
// callbacks may still do, and the points where every thread parks.
#pragma once

#include "fixtures/capture_tracelog/capture_log.h"
#include "fixtures/fake_module/fake_module_api.h"
#include "stress/activity.h"
#include "stress/options.h"
#include "stress/report.h"
#include "stress/results.h"
#include "support/hublane_api.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace hublane::stress {

using test::CaptureLog;
using test::FakeModule;
using test::HublaneApi;

constexpr std::uint32_t kPortTypes = 6;
// Connection slots per application thread, and in all.
constexpr unsigned kSlotsPerThread = 6;
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kSlots = kSlotsPerThread * kMaxThreads;

// The values that each fake stores through an operation's output pointer,
// different per port type so that a value shows which module answered.
constexpr std::uint64_t PropertyValue(std::uint32_t portType) { return 0x5150000000000000ull | portType; }
constexpr std::uint64_t CapabilityValue(std::uint32_t portType) { return 0xCA90000000000000ull | portType; }
constexpr std::uint32_t WordValue(std::uint32_t portType) { return 0x5E0000u | portType; }

// A window of the initialise/terminate cycle around one call: the cycle
// sequence read before and after it. The sequence runs 4k (initialised,
// epoch k), 4k+1 (HL_Terminate running), 4k+2 (not initialised), 4k+3
// (HL_Initialize running), 4k+4 (epoch k+1).
struct Window {
    std::uint64_t before = 0;
    std::uint64_t after = 0;

    bool MayBeUninitialized() const { return !(before == after && before % 4 == 0); }
    bool MayBeInitialized() const { return !(before == after && before % 4 == 2); }
    // The epochs that a call made while initialised may have run in.
    std::uint64_t EpochMin() const { return (before + 2) / 4; }
    std::uint64_t EpochMax() const { return (after + 1) / 4; }
    bool OneEpoch() const { return MayBeInitialized() && EpochMin() == EpochMax(); }
};

// Stores value unless the atomic holds more already.
inline void StoreMax(std::atomic<std::uint64_t>& target, std::uint64_t value)
{
    std::uint64_t current = target.load();
    while (current < value && !target.compare_exchange_weak(current, value)) {
    }
}

// Tri-state knowledge of a port flag.
enum class Tri { No, Yes, Unknown };

// Changes of one kind to a connection made by others than its owner:
// started is bumped before such a change is made, ended once it has been
// made (or has failed), so that a reader can tell whether any happened
// since it last looked, or is still under way.
struct Channel {
    std::atomic<std::uint32_t> started{0};
    std::atomic<std::uint32_t> ended{0};
};

// A change on the channel for the scope's lifetime.
class ChannelChange {
public:
    explicit ChannelChange(Channel& channel) : m_channel(channel) { ++m_channel.started; }
    ~ChannelChange() { ++m_channel.ended; }
    ChannelChange(const ChannelChange&) = delete;
    ChannelChange& operator=(const ChannelChange&) = delete;

private:
    Channel& m_channel;
};

// One connection, shared between its owner (an application thread), the
// callbacks of its registrations, and the module threads that raise events
// on it. Only the owner opens a slot's connection and reuses the slot.
struct ConnSlot {
    enum : int { Free, Live, Gone };
    std::atomic<int> state{Free};
    std::atomic<HL_HANDLE> handle{0};
    std::atomic<std::uint32_t> portType{0};
    // The epochs the connection may belong to (an HL_Open racing a cycle
    // leaves two).
    std::atomic<std::uint64_t> epochMin{0};
    std::atomic<std::uint64_t> epochMax{0};

    // Registration generations (see World::Dead): below firstGen they
    // belong to an earlier connection of the slot; below floorGen they
    // ended with the connection; below deadBelow[i] they ended by a later
    // registration or an unregistration of the class (index 0: class 0,
    // index 1: class 2).
    std::atomic<std::uint64_t> firstGen{0};
    std::atomic<std::uint64_t> floorGen{0};
    std::array<std::atomic<std::uint64_t>, 2> deadBelow{};

    // Changes that the owner does not make, so that it knows when its view
    // of the port may be stale: state-changing calls from callbacks,
    // lock-lost and mode-restored events, and close attempts from
    // callbacks.
    Channel touch;
    Channel lockLoss;
    Channel modeEvent;
    Channel close;
    // A callback's HL_Close took the connection apart.
    std::atomic<bool> closedByOther{false};

    // Serialises registrations and closes of the connection, so that each
    // one knows which registration it ends. Re-entrant: a callback inside
    // the owner's HL_Close may take it on the same thread. Callbacks only
    // try it (they may run while another thread holds it and waits for
    // them), and nobody holds it while waiting for another stress lock.
    std::recursive_mutex regMutex;
};

// A registration's identity, carried in the callback's user data.
struct Token {
    unsigned slot = 0;  // kModuleSlot for class 3
    std::uint32_t eventClass = 0;
    std::uint64_t gen = 0;
};
constexpr unsigned kModuleSlot = 0xFFFF;
void* EncodeToken(const Token& token);
Token DecodeToken(const void* userData);

// Where every worker thread parks while the controller checks the library
// at rest.
class Quiesce {
public:
    void Join();   // a worker starts
    void Leave();  // a worker ends: no longer awaited
    bool Requested() const { return m_requested.load(); }
    // Called by a worker outside any library call: parks while a stop is
    // requested.
    void Park();
    // Requests a stop and waits until every joined worker has parked.
    void StopAll();
    void Resume();

private:
    std::atomic<bool> m_requested{false};
    // Guards m_workers, m_parked and m_round; a leaf.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_workers = 0;
    unsigned m_parked = 0;
    std::uint64_t m_round = 0;
};

// Every event carries a nonce of its own (World::NewNonce); the ledger
// notes which nonces reached a callback, so that an event delivered twice,
// or one whose callback's result came back without the callback having
// seen it, is caught. Cleared at rest, when no event is on its way.
class DeliveryLedger {
public:
    // Notes a delivery; the number of deliveries of the nonce so far.
    unsigned Deliver(std::uint32_t nonce);
    bool Delivered(std::uint32_t nonce);
    void Clear();

private:
    static constexpr unsigned kShards = 64;
    struct Shard {
        std::mutex mutex;  // guards counts; a leaf
        std::unordered_map<std::uint32_t, unsigned> counts;
    };
    std::array<Shard, kShards> m_shards;
};

class World {
public:
    explicit World(const Options& options);

    // Stages the library with the six fake modules and the capture
    // library, loads it and initialises it (epoch 1); false with a message.
    bool Start(std::string& error);

    const Options options;
    Report report;
    Counters counters;

    test::StagedHublane hublane{"stress"};
    std::array<std::unique_ptr<FakeModule>, kPortTypes + 1> fakes;  // by port type
    CaptureLog capture;
    const HublaneApi& api() const { return hublane.Api(); }

    // ---- The cycle ------------------------------------------------------
    std::atomic<std::uint64_t> cycleSeq{2};
    // The last epoch whose HL_Terminate has returned (0: none).
    std::atomic<std::uint64_t> terminatedEpoch{0};
    // Per port type: 1 + the epoch in which its module was made to refuse
    // "Initialize" (0: never).
    std::array<std::atomic<std::uint64_t>, kPortTypes + 1> downIn{};
    std::uint64_t SeqNow() const { return cycleSeq.load(); }
    // Whether the type's module serves connections in the epoch: yes, no,
    // or unknown for a window of more than one epoch.
    Tri ModuleUp(std::uint32_t portType, const Window& window) const;

    // ---- Connections and registrations ----------------------------------
    std::array<ConnSlot, kSlots> slots;
    std::atomic<std::uint64_t> nextGen{1};
    std::uint64_t NewGen() { return nextGen.fetch_add(1); }
    // Every generation handed out so far lies below this.
    std::uint64_t GenFloor() const { return nextGen.load(); }
    // Class 3: serialises module-level registrations (and HL_Terminate,
    // which ends them); re-entrant and only tried by callbacks, as above.
    std::recursive_mutex moduleRegMutex;
    std::atomic<std::uint64_t> moduleDeadBelow{0};
    // True when a callback with this token must not run any more.
    bool Dead(const Token& token) const;

    // Every handle that HL_Open handed out: none twice.
    bool FirstUseOf(HL_HANDLE handle);

    // Scripted refusals per fake module kind, and those that came back.
    std::array<std::atomic<std::uint64_t>, FAKE_MODULE_OP_COUNT> refusalsScripted{};
    std::array<std::atomic<std::uint64_t>, FAKE_MODULE_OP_COUNT> refusalsSeen{};

    // Per port type: the fake's late-call count already reported. Used by
    // the controller, then by the main thread once the controller ended.
    std::array<unsigned, kPortTypes + 1> lateCallsSeen{};

    Quiesce quiesce;
    std::atomic<bool> stop{false};

    // Events: a fresh nonce for each, and which ones were delivered.
    std::uint32_t NewNonce() { return m_nextNonce.fetch_add(1); }
    DeliveryLedger deliveries;

    // Checks a result against the allowed set (and counts what it says),
    // reporting a violation with the call's description when it is not
    // allowed.
    void Check(const char* call, HL_HANDLE handle, HL_RESULT result, const Allowed& allowed,
               const std::string& context = {});

private:
    std::atomic<std::uint32_t> m_nextNonce{1};
    // Guards m_handlesSeen; a leaf.
    std::mutex m_handlesMutex;
    std::vector<bool> m_handlesSeen;
};

// The world of the run, for the callbacks (whose user data is a token).
extern World* g_world;

// A thread's random source, seeded from the run's seed and the thread.
std::mt19937_64 ThreadRandom(std::uint64_t seed, std::uint64_t stream);

// Per thread: how deep the thread is inside exported calls made by this
// program, and how often it ended registrations or connections itself (a
// callback that did so may still be running after that end). Trivially
// destructible, as every thread_local of the program: on MinGW a
// thread_local destructor may run after the thread's storage is gone.
struct ThreadNotes {
    unsigned callDepth = 0;
    unsigned callbackDepth = 0;
    std::uint64_t ownEnds = 0;
    // Connections that a callback closed from inside a call on this thread
    // (see CloseSlotConnection): they end when the outermost call returns.
    struct DeferredClose {
        unsigned slot;
        bool endsChannel;  // the slot's close channel ends then too
    };
    std::array<DeferredClose, 16> deferredCloses;
    unsigned deferredCount = 0;
};
static_assert(std::is_trivially_destructible_v<ThreadNotes>);
ThreadNotes& Notes();
// Ends the deferred closes; at the return of the thread's outermost call.
void EndDeferredCloses();
// Counts an exported call (and whether a callback made it).
void CountCall();

// Wraps one exported call: its step on the board, the call count and the
// thread's call depth.
template <class Call>
HL_RESULT Invoke(const char* what, HL_HANDLE handle, Call&& call)
{
    class Depth {
    public:
        Depth() { ++Notes().callDepth; }
        ~Depth()
        {
            if (--Notes().callDepth == 0 && Notes().deferredCount > 0) {
                EndDeferredCloses();
            }
        }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    };
    Step step(what, handle);
    Depth depth;
    CountCall();
    return call();
}

}  // namespace hublane::stress
