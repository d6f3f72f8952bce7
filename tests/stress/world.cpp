/*
 * Runs the shared bookkeeping of a stress run, against which callbacks and call results are
 * judged. World::Start stages and loads the libraries and brings the cycle to its first epoch.
 * From then on registrations travel as tokens packed into user data, and World::Dead compares a
 * decoded token's generation with bounds that only mean something because generations grow.
 * Quiesce brings the joined workers to a halt between calls, and the ledger counts deliveries per
 * nonce.
 */
#include "stress/world.h"

#include <cstdio>

namespace hublane::stress {

// CountCall and EndDeferredCloses dereference this without a null check, so it must be set before
// the first Invoke.
World* g_world = nullptr;

namespace {

// Bits 0 to 39 hold the generation, 40 and 41 the class, and the slot starts at 42. Slot 5, class
// 2, generation 7 packs as (5 << 42) | (2 << 40) | 7. The 16 bits of kModuleSlot end at bit 57, so
// they fit too.
constexpr unsigned kGenBits = 40;
constexpr std::uint64_t kGenMask = (std::uint64_t{1} << kGenBits) - 1;

static_assert(sizeof(void*) == 8, "tokens fill a 64-bit user data value");

thread_local ThreadNotes t_notes;

}  // namespace

void* EncodeToken(const Token& token)
{
    const std::uint64_t value = (std::uint64_t{token.slot} << 42) |
                                (std::uint64_t{token.eventClass & 3} << kGenBits) | (token.gen & kGenMask);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

Token DecodeToken(const void* userData)
{
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(userData));
    return Token{static_cast<unsigned>(value >> 42), static_cast<std::uint32_t>((value >> kGenBits) & 3),
                 value & kGenMask};
}

ThreadNotes& Notes() { return t_notes; }

void EndDeferredCloses()
{
    World& world = *g_world;
    for (unsigned i = 0; i < t_notes.deferredCount; ++i) {
        const ThreadNotes::DeferredClose& close = t_notes.deferredCloses[i];
        ConnSlot& slot = world.slots[close.slot];
        // The floor rises before the channel's ended count, so a reader that sees the close as
        // ended also finds the old generations dead.
        StoreMax(slot.floorGen, world.GenFloor());
        if (close.endsChannel) {
            ++slot.close.ended;
        }
    }
    t_notes.deferredCount = 0;
}

void CountCall()
{
    World& world = *g_world;
    ++world.counters.calls;
    if (t_notes.callbackDepth > 0) {
        ++world.counters.callbackCalls;
    }
}

// The + 1 matters for seed 0 with stream 0: z would otherwise start at 0, and the mixing steps
// leave 0 unchanged.
std::mt19937_64 ThreadRandom(std::uint64_t seed, std::uint64_t stream)
{
    // splitmix64 of the pair, so that neighbouring streams differ widely.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return std::mt19937_64(z ^ (z >> 31));
}

// ---- Quiesce ------------------------------------------------------------------

void Quiesce::Join()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_workers;
}

void Quiesce::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_workers;
    // A StopAll in progress may have been waiting for just this worker, so the smaller count has
    // to wake it.
    m_changed.notify_all();
}

void Quiesce::Park()
{
    if (!m_requested.load()) {
        return;
    }
    Step step("parked for a check at rest");
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t round = m_round;
    ++m_parked;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_round != round; });
    --m_parked;
}

// A joined worker must not call this: it would wait for itself to park. With no workers joined, 0
// == 0 holds and it returns at once.
void Quiesce::StopAll()
{
    Step step("waiting for every thread to park");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_requested.store(true);
    m_changed.wait(lock, [&] { return m_parked == m_workers; });
}

void Quiesce::Resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requested.store(false);
    ++m_round;
    m_changed.notify_all();
}

// ---- World ----------------------------------------------------------------------

World::World(const Options& runOptions) : options(runOptions), report(runOptions.printLimit) {}

bool World::Start(std::string& error)
{
    const test::StagedModules modules = test::StageAllModules(hublane);
    const auto tracePath = hublane.Add(CaptureLog::Library(), test::LibraryFileName("Tracewell"));
    if (!capture.Load(tracePath) || capture.Entry("TWCapture_LineThread") == nullptr) {
        error = "cannot load the capture trace-log library " + tracePath.string();
        return false;
    }
    for (const auto& [portType, path] : modules) {
        auto fake = std::make_unique<FakeModule>(path);
        if (!fake->Loaded()) {
            error = "cannot load the fake module " + path.string();
            return false;
        }
        fake->SetCancelReleases(true);
        fake->SetValue(test::FakeOp::GetProperty, PropertyValue(portType));
        fake->SetValue(test::FakeOp::GetCapability, CapabilityValue(portType));
        fake->SetValue(test::FakeOp::Send, WordValue(portType));
        fake->SetValue(test::FakeOp::ExtendFunction, WordValue(portType));
        fakes[portType] = std::move(fake);
    }
    if (!hublane.Load()) {
        error = "cannot load the staged library from " + hublane.Directory().string();
        return false;
    }
    // Moves to 3 before the call and to 4 only after success, so a window read meanwhile counts as
    // possibly uninitialised. At 4, EpochMin is 6 / 4 = 1 and EpochMax is 5 / 4 = 1.
    cycleSeq.store(3);
    if (api().Initialize() != HL_OK) {
        error = "HL_Initialize failed";
        return false;
    }
    cycleSeq.store(4);
    return true;
}

Tri World::ModuleUp(std::uint32_t portType, const Window& window) const
{
    if (!window.OneEpoch()) {
        return Tri::Unknown;
    }
    // With the sequence at 8 the epoch is 2, so a stored 3 means down. The initial 0 never
    // matches, as the right side is at least 1.
    return downIn[portType].load() == window.EpochMin() + 1 ? Tri::No : Tri::Yes;
}

bool World::Dead(const Token& token) const
{
    if (token.slot == kModuleSlot) {
        return token.gen < moduleDeadBelow.load();
    }
    // Guards the array index below against a token whose slot is out of range.
    if (token.slot >= kSlots) {
        return true;
    }
    const ConnSlot& slot = slots[token.slot];
    // Bounds are exclusive: a generation equal to firstGen or floorGen is still alive.
    if (token.gen < slot.firstGen.load() || token.gen < slot.floorGen.load()) {
        return true;
    }
    if (token.gen < slot.deadBelow[token.eventClass == HL_EVENT_CLASS_DATA ? 0 : 1].load()) {
        return true;
    }
    // HL_Terminate of the connection's last possible epoch has returned.
    return slot.epochMax.load() <= terminatedEpoch.load();
}

bool World::FirstUseOf(HL_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_handlesMutex);
    const auto index = static_cast<std::size_t>(handle);
    // Handles index the vector directly, so it grows to the largest one seen plus 4096 spare
    // entries; handle 5000 on an empty vector gives 9096.
    if (index >= m_handlesSeen.size()) {
        m_handlesSeen.resize(index + 4096, false);
    }
    const bool first = !m_handlesSeen[index];
    m_handlesSeen[index] = true;
    return first;
}

void World::Check(const char* call, HL_HANDLE handle, HL_RESULT result, const Allowed& allowed,
                  const std::string& context)
{
    // Counted before the allowed test, so a refusal that is also a violation still shows in the
    // totals.
    if (const int kind = RefusedKind(result); kind >= 0) {
        ++refusalsSeen[static_cast<std::size_t>(kind)];
    }
    if (!allowed.Has(result)) {
        report.Violation("result", "%s on handle %llx returned %s; allowed %s%s%s", call,
                         static_cast<unsigned long long>(handle), ResultText(result).c_str(),
                         allowed.Describe().c_str(), context.empty() ? "" : "; ", context.c_str());
    }
}

}  // namespace hublane::stress

namespace hublane::stress {

// A new nonce starts at 0 in the map, so the first delivery returns 1 and a repeat returns 2 or
// more.
unsigned DeliveryLedger::Deliver(std::uint32_t nonce)
{
    Shard& shard = m_shards[nonce % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    return ++shard.counts[nonce];
}

bool DeliveryLedger::Delivered(std::uint32_t nonce)
{
    Shard& shard = m_shards[nonce % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Uses count rather than operator[], which would insert the nonce and make later queries find
    // it.
    return shard.counts.count(nonce) != 0;
}

void DeliveryLedger::Clear()
{
    // Locks one shard at a time, so the ledger is not emptied as a single step; a delivery made
    // meanwhile may survive or vanish.
    for (Shard& shard : m_shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.counts.clear();
    }
}

}  // namespace hublane::stress
