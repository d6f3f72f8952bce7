// Events with random codes, parameter words and data, interleaved with
// registrations and port operations, through a connection's port object
// and through a module binding, checked against a model of what they must
// do: the class an event belongs to, the port's own reactions (mode word,
// lock), which callback runs with which arguments and what comes back, and
// the event record written to the capture trace-log library: ten fields,
// nine commas outside quotes, each field the event's own value.
//
// A callback may also unregister or replace its own registration while it
// runs, as the port and the binding allow on the event's thread.
#include "fuzz/fuzz_input.h"
#include "fuzz/reference_text.h"
#include "fuzz/traced_logger.h"
#include "port/io_module.h"
#include "port/port.h"
#include "support/csv_reader.h"
#include "support/stub_control.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace hublane::fuzz {
namespace {

// One fuzz input becomes one EventRun, which takes up to 24 steps; each changes a registration,
// the lock or the mode word, or raises one event. The run repeats every expected change in its
// model, and each step ends by comparing the port's mode word and lock bit with it. Callbacks are
// plain function pointers, so their orders and their findings travel through the global
// g_dispatch. An event therefore needs a fixed order: Prepare fills g_dispatch and drops old
// records, OnEvent runs, and Delivered checks the outcome and returns the registration that the
// model must hold next.
constexpr std::uint32_t kModeRestored = 0x40000000u;  // first word 2: mode word back to 3
constexpr std::uint32_t kLockLost = 0x40000003u;      // first word 3: the lock is gone
// Compared with the whole code, not used as a mask: 0x10000001 is a data event as well, but its
// data is expected in hex.
constexpr std::uint32_t kAddressOnly = 0x10000000u;   // data shown by its address
constexpr std::uint32_t kModuleClass = HL_EVENT_CLASS_MODULE;
constexpr std::size_t kMaxSteps = 24;

struct Registration {
    HL_EVENT_CALLBACK callback = nullptr;
    void* userData = nullptr;
};

// What a running callback does to its own registration.
enum class Reentry { None, Unregister, Replace };

// One callback call as the callback saw it.
struct Call {
    HL_EVENT_CALLBACK callback;
    std::uint32_t code;
    std::uint32_t count;
    // Delivered compares this address with the event's own pointer, so handing the callback a copy
    // with equal words would fail the check.
    const std::uint32_t* params;
    std::uint32_t length;
    const void* data;
    void* userData;
};

// Shared with the callbacks; set before each event. Single-threaded.
struct Dispatch {
    CPort* port = nullptr;
    CIOModule* binding = nullptr;
    // Steers a reentrant call: kModuleClass sends it to the binding, while another value is passed
    // to the port as the class to change.
    std::uint32_t eventClass = 0;
    HL_RESULT result = HL_OK;
    Reentry reentry = Reentry::None;
    Registration replacement;
    std::vector<Call> calls;
};
Dispatch g_dispatch;

// N serves only to make distinct functions, so that a recorded address tells which of the
// registered callbacks ran.
template <int N>
HL_RESULT Callback(std::uint32_t code, std::uint32_t count, const std::uint32_t* params, std::uint32_t length,
                   const void* data, void* userData)
{
    Dispatch& d = g_dispatch;
    // Recorded before the registration is touched, so the arguments are kept as they arrived.
    d.calls.push_back({&Callback<N>, code, count, params, length, data, userData});
    const bool module = d.eventClass == kModuleClass;
    if (d.reentry == Reentry::Unregister) {
        if (module) {
            d.binding->UnRegisterModuleCallback(*CThreadContext::CScope());
        } else {
            Expect(d.port->UnRegisterCallback(d.eventClass, *CThreadContext::CScope()) == HL_OK,
                   "unregistering fails");
        }
    } else if (d.reentry == Reentry::Replace) {
        // A replacement counts from the next event on. For the current one, Delivered still
        // expects a single call, made with the old callback and the old user data.
        const HL_RESULT replaced =
            module ? d.binding->RegisterModuleCallback(d.replacement.callback, d.replacement.userData,
                                                       *CThreadContext::CScope())
                   : d.port->RegisterCallback(d.eventClass, d.replacement.callback, d.replacement.userData,
                                              *CThreadContext::CScope());
        Expect(replaced == HL_OK, "registering fails");
    }
    return d.result;
}

constexpr std::array<HL_EVENT_CALLBACK, 3> kCallbacks{&Callback<0>, &Callback<1>, &Callback<2>};

Registration ConsumeRegistration(FuzzedDataProvider& in)
{
    Registration r;
    r.callback = kCallbacks[in.ConsumeIntegralInRange<std::size_t>(0, kCallbacks.size() - 1)];
    // An arbitrary number in the shape of a pointer. It is only stored, compared and printed here,
    // so it need not point anywhere; 0 appears in the record as NULL.
    r.userData = reinterpret_cast<void*>(in.ConsumeIntegral<std::uintptr_t>());
    return r;
}

// An event as a module raises it. A pointer is either null, with any count
// or length beside it, or reaches exactly its count of words or bytes.
struct FuzzEvent {
    std::uint32_t code = 0;
    std::uint32_t count = 0;
    std::unique_ptr<std::uint32_t[]> params;
    std::uint32_t length = 0;
    std::unique_ptr<std::uint8_t[]> data;
};

FuzzEvent ConsumeEvent(FuzzedDataProvider& in)
{
    FuzzEvent e;
    e.code = in.ConsumeIntegral<std::uint32_t>();
    // One draw in eight leaves params null beside an arbitrary count. Even with a count of
    // 0xFFFFFFFF the list field must then read NULL, as nothing lies behind the pointer to walk.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        e.count = in.ConsumeIntegral<std::uint32_t>();
    } else {
        e.count = in.ConsumeIntegralInRange<std::uint32_t>(0, 32);
        // A count of 0 still gives a pointer that is not null, so the record's list field is
        // expected to be empty text and not NULL.
        e.params = ConsumeBlock<std::uint32_t>(in, e.count);
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        e.length = in.ConsumeIntegral<std::uint32_t>();
    } else {
        e.length = in.ConsumeIntegralInRange<std::uint32_t>(0, 256);
        e.data = ConsumeBlock<std::uint8_t>(in, e.length);
    }
    return e;
}

void CheckRecord(const WString& line, const Registration& reg, const FuzzEvent& e, bool dataAsHex)
{
    // Lists are joined with colons and hex bytes with blanks, so no field needs a comma of its
    // own. Counting on the raw line also rules out a quoted comma, which the parsed field count
    // below would let through.
    Expect(std::count(line.begin(), line.end(), static_cast<HL_WCHAR>(',')) == 9,
           "an event record does not hold nine commas");
    const auto fields = test::ReadCsvRecord(line);
    Expect(fields.has_value() && fields->size() == 10, "an event record is not ten CSV fields");
    const std::uint64_t self = reinterpret_cast<std::uintptr_t>(TracedLogger::Get().Self());
    // For code 0x80000001 with the words 1 and 0xAB, and null data of length 5, the fields from
    // the code on read 80000001, 2, 1:ab, 5 and NULL, then the user data. The result field stays
    // empty whatever the callback returned.
    const WString expected[10] = {
        Widen("Event"),
        RefHandle(self),
        WString(),
        RefAddress(reinterpret_cast<const void*>(reg.callback)),
        RefNum(e.code),
        RefNum(e.count),
        RefNumList(e.params.get(), e.count),
        RefNum(e.length),
        dataAsHex ? RefBinHex(e.data.get(), e.length) : RefAddress(e.data.get()),
        RefAddress(reg.userData),
    };
    static const char* const kNames[10] = {"kind",  "module", "result", "callback", "code",
                                           "count", "params", "length", "data",     "user data"};
    for (std::size_t i = 0; i < 10; ++i) {
        ExpectText(kNames[i], (*fields)[i], expected[i]);
    }
}

class EventRun {
public:
    EventRun() : m_binding(&TracedLogger::Get().Logger(), TracedLogger::Get().Self())
    {
        m_port = new CPort(&m_binding);
        HL_OPEN_PARAM param{};
        param.portType = HL_PORT_SERIAL;
        Expect(m_port->Open(&param, &m_control, 1) == HL_OK, "the port does not open");
        // The model begins with m_locked true, so the port has to be locked before the first step
        // compares the two.
        Expect(m_port->Lock() == HL_OK, "the port does not lock");
        g_dispatch.port = m_port;
        g_dispatch.binding = &m_binding;
    }
    // The destructor body runs before the members are destroyed, so the port is given up while the
    // binding and the control it was handed still exist.
    ~EventRun() { m_port->Discard(); }
    EventRun(const EventRun&) = delete;
    EventRun& operator=(const EventRun&) = delete;

    void Step(FuzzedDataProvider& in)
    {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: {
            const std::uint32_t eventClass = ConsumeClass(in);
            const Registration r = ConsumeRegistration(in);
            Expect(m_port->RegisterCallback(eventClass, r.callback, r.userData, *CThreadContext::CScope()) ==
                       HL_OK,
                   "registering fails");
            // Registering over an existing entry must succeed and replace it, hence the plain
            // overwrite.
            m_classes[eventClass] = r;
            break;
        }
        case 1: {
            const std::uint32_t eventClass = ConsumeClass(in);
            // Must succeed even when the class has no registration; erasing the missing key then
            // leaves the model unchanged.
            Expect(m_port->UnRegisterCallback(eventClass, *CThreadContext::CScope()) == HL_OK,
                   "unregistering fails");
            m_classes.erase(eventClass);
            break;
        }
        case 2: {
            const Registration r = ConsumeRegistration(in);
            Expect(m_binding.RegisterModuleCallback(r.callback, r.userData, *CThreadContext::CScope()) == HL_OK,
                   "registering the module callback fails");
            m_module = r;
            break;
        }
        case 3:
            m_binding.UnRegisterModuleCallback(*CThreadContext::CScope());
            m_module.reset();
            break;
        case 4:
            // A port that is already locked must accept this too. No step unlocks the port
            // directly; in the model only a kLockLost event clears the flag.
            Expect(m_port->Lock() == HL_OK, "the port does not lock");
            m_locked = true;
            break;
        case 5: {
            const auto mode = in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
            // Values 0 to 2 are accepted. A 3 must be refused and leave the word alone, although a
            // kModeRestored event does set the word to 3.
            const HL_RESULT result = m_port->SetProperty(0, HL_PROP_MODE, mode);
            Expect(result == (mode <= 2 ? HL_OK : HL_ERR_FAILED), "setting the mode word");
            if (mode <= 2) {
                m_mode = static_cast<std::uint32_t>(mode);
            }
            break;
        }
        case 6: PortEvent(in); break;
        default: ModuleEvent(in); break;
        }
        std::uint64_t mode = 0;
        Expect(m_port->GetProperty(0, HL_PROP_MODE, &mode) == HL_OK && mode == m_mode,
               "the mode word is not what the events made it");
        Expect(((m_port->StateFlags() & CPort::kLocked) != 0) == m_locked,
               "the locked bit is not what the events made it");
    }

private:
    static std::uint32_t ConsumeClass(FuzzedDataProvider& in)
    {
        return in.ConsumeBool() ? HL_EVENT_CLASS_DATA : HL_EVENT_CLASS_STATUS;
    }

    // What the callbacks do and return for the next event; earlier lines
    // are forgotten.
    void Prepare(FuzzedDataProvider& in, std::uint32_t eventClass)
    {
        g_dispatch.eventClass = eventClass;
        g_dispatch.result = in.ConsumeIntegral<HL_RESULT>();
        g_dispatch.reentry = static_cast<Reentry>(in.ConsumeIntegralInRange(0, 2));
        // Drawn whether or not a replacement follows, so the number of draws does not depend on
        // the reentry choice.
        g_dispatch.replacement = ConsumeRegistration(in);
        g_dispatch.calls.clear();
        TracedLogger::Get().TakeLines();
    }

    // Checks one dispatch; reg is the registration that had to run, if any.
    // Returns the registration as the callback left it.
    std::optional<Registration> Delivered(HL_RESULT result, HL_RESULT noCallback,
                                          const std::optional<Registration>& reg, const FuzzEvent& e,
                                          bool dataAsHex)
    {
        const std::vector<WString> lines = TracedLogger::Get().TakeLines();
        const std::vector<Call>& calls = g_dispatch.calls;
        // With no registration to run, noCallback is HL_OK for an event that belongs to a class
        // and HL_ERR_FAILED for one that belongs to none.
        if (!reg) {
            Expect(result == noCallback, "an event that reaches no callback gives the wrong result");
            Expect(calls.empty(), "a callback runs that must not");
            Expect(lines.empty(), "an event record is written without a callback");
            return reg;
        }
        Expect(calls.size() == 1, "the callback does not run exactly once");
        const Call& c = calls.front();
        Expect(c.callback == reg->callback, "another callback than the registered one runs");
        Expect(c.code == e.code && c.count == e.count && c.params == e.params.get() && c.length == e.length &&
                   c.data == e.data.get() && c.userData == reg->userData,
               "the callback gets other arguments than the event's");
        Expect(result == g_dispatch.result, "the callback's result does not reach the module");
        Expect(lines.size() == 1, "not one event record per callback call");
        CheckRecord(lines.front(), *reg, e, dataAsHex);
        // Everything above was checked against the registration in force when the event arrived;
        // the callback's own change matters only for the model's next state.
        switch (g_dispatch.reentry) {
        case Reentry::Unregister: return std::nullopt;
        case Reentry::Replace: return g_dispatch.replacement;
        default: return reg;
        }
    }

    void PortEvent(FuzzedDataProvider& in)
    {
        const FuzzEvent e = ConsumeEvent(in);
        std::optional<std::uint32_t> eventClass;
        // The data bit wins when both are set: 0x50000000 counts as data. A code of 0x80000000 has
        // neither bit and so belongs to no class of the port.
        if ((e.code & 0x10000000u) != 0) {
            eventClass = HL_EVENT_CLASS_DATA;
        } else if ((e.code & 0x40000000u) != 0) {
            eventClass = HL_EVENT_CLASS_STATUS;
        }
        Prepare(in, eventClass.value_or(0));
        const HL_RESULT result = m_port->OnEvent(e.code, e.count, e.params.get(), e.length, e.data.get());
        // The port's own reaction depends neither on a registered callback nor on what it returns.
        // Null params change nothing, even beside a count of 5.
        if (e.count >= 1 && e.params != nullptr) {
            if (e.code == kModeRestored && e.params[0] == 2) {
                m_mode = 3;
            } else if (e.code == kLockLost && e.params[0] == 3) {
                m_locked = false;
            }
        }
        std::optional<Registration> reg;
        // Looking the class up with count first keeps operator[] from inserting an entry with a
        // null callback.
        if (eventClass && m_classes.count(*eventClass) != 0) {
            reg = m_classes[*eventClass];
        }
        const auto after = Delivered(result, eventClass ? HL_OK : HL_ERR_FAILED, reg, e, e.code != kAddressOnly);
        if (reg) {
            if (after) {
                m_classes[*eventClass] = *after;
            } else {
                m_classes.erase(*eventClass);
            }
        }
    }

    void ModuleEvent(FuzzedDataProvider& in)
    {
        const FuzzEvent e = ConsumeEvent(in);
        Prepare(in, kModuleClass);
        const HL_RESULT result = m_binding.OnEvent(e.code, e.count, e.params.get(), e.length, e.data.get());
        // Only the top bit decides here: 0xC0000003 is a module event, while 0x40000003 must be
        // refused and must leave the port's lock alone.
        const bool moduleEvent = (e.code & 0x80000000u) != 0;
        const auto after =
            Delivered(result, moduleEvent ? HL_OK : HL_ERR_FAILED, moduleEvent ? m_module : std::nullopt, e, true);
        // For a refused event Delivered returns an empty optional, so storing it without this test
        // would wipe a registration that is still in force.
        if (moduleEvent) {
            m_module = after;
        }
    }

    test::StubControl m_control;
    CIOModule m_binding;  // no library: registrations call nothing in a module
    CPort* m_port = nullptr;
    // The model.
    std::map<std::uint32_t, Registration> m_classes;
    std::optional<Registration> m_module;
    std::uint32_t m_mode = CPort::kInitialMode;
    bool m_locked = true;
};

}  // namespace
}  // namespace hublane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hublane::fuzz;
    FuzzedDataProvider in(data, size);
    EventRun run;
    // Once the bytes run out, every further draw would give the lowest value and the loop would
    // merely repeat case 0.
    for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() != 0; ++step) {
        run.Step(in);
    }
    return 0;
}
