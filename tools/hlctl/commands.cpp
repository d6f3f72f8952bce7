#include "commands.h"

#include "event_output.h"
#include "module_codes.h"

#include <hublane/hl_bluetooth.h>
#include <hublane/hl_ethernet.h>
#include <hublane/hl_parallel.h>
#include <hublane/hl_serial.h>
#include <hublane/hl_usb.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace hlctl {

namespace {

// How often a wait looks at the clock, at the event count and at Ctrl-C.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The flag and the property by which every shipped stream module holds its
// receive side after the open (the same in each: HL_ETH_..., HL_SERIAL_...).
constexpr std::uint32_t kOpenHoldReceive = HL_ETH_OPEN_HOLD_RECEIVE;
constexpr std::uint32_t kPropReceive = HL_ETH_PROP_RECEIVE;
static_assert(kOpenHoldReceive == HL_SERIAL_OPEN_HOLD_RECEIVE && kPropReceive == HL_SERIAL_PROP_RECEIVE);
static_assert(kOpenHoldReceive == HL_PAR_OPEN_HOLD_RECEIVE && kPropReceive == HL_PAR_PROP_RECEIVE);
static_assert(kOpenHoldReceive == HL_USB_OPEN_HOLD_RECEIVE && kPropReceive == HL_USB_PROP_RECEIVE);
static_assert(kOpenHoldReceive == HL_BT_OPEN_HOLD_RECEIVE && kPropReceive == HL_BT_PROP_RECEIVE);

// portType names the module whose own codes may come back (0: none).
int Fail(const char* step, HL_RESULT code, std::uint32_t portType = 0)
{
    const char* name = HL_ResultName(code);
    const char* sentence = ResultSentence(code);
    if (const ModuleCode* own = FindModuleCode(portType, code)) {
        name = own->name;
        sentence = own->sentence;
    }
    std::fprintf(stderr, "hlctl: %s: %s (0x%08x): %s.\n", step, name, static_cast<unsigned>(code), sentence);
    return kExitFailed;
}

// A command ended by a signal: says so and gives the shell's code for it.
int Interrupted(const char* command, int signal)
{
    std::fprintf(stderr, "hlctl: %s: interrupted.\n", command);
    return kExitSignalBase + signal;
}

// Initialises Hublane for the lifetime of the scope.
class Session {
public:
    Session() : m_result(HL_Initialize()) {}
    ~Session()
    {
        if (m_result == HL_OK) {
            HL_Terminate();
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    HL_RESULT Result() const { return m_result; }

private:
    HL_RESULT m_result;
};

// One connection; closed on destruction unless Close was called.
class Connection {
public:
    HL_RESULT Open(const HL_OPEN_PARAM* param) { return HL_Open(param, &m_handle); }
    HL_RESULT Close()
    {
        HL_HANDLE handle = m_handle;
        m_handle = 0;
        return handle == 0 ? HL_OK : HL_Close(handle);
    }
    ~Connection() { Close(); }
    HL_HANDLE Handle() const { return m_handle; }

private:
    HL_HANDLE m_handle = 0;
};

HL_RESULT Register(std::uint32_t eventClass, HL_HANDLE handle, EventPrinter& printer)
{
    return HL_RegisterCallback(eventClass, handle, &EventPrinter::OnEvent, printer.RouteFor(eventClass));
}

// Opens the connection with the record and registers the printer for its
// data and status events; 0, or the exit code of the failure it reported.
int OpenWithEvents(const HL_OPEN_PARAM* param, Connection& connection, EventPrinter& printer)
{
    HL_RESULT result = connection.Open(param);
    if (result != HL_OK) {
        return Fail("open", result, param->portType);
    }
    if ((result = Register(HL_EVENT_CLASS_DATA, connection.Handle(), printer)) != HL_OK) {
        return Fail("register data events", result);
    }
    if ((result = Register(HL_EVENT_CLASS_STATUS, connection.Handle(), printer)) != HL_OK) {
        return Fail("register status events", result);
    }
    return kExitOk;
}

}  // namespace

const char* ResultSentence(HL_RESULT code)
{
    switch (code) {
    case HL_OK: return "the operation succeeded";
    case HL_ERR_FAILED: return "the operation failed";
    case HL_ERR_NOT_INITIALIZED: return "Hublane is not initialised";
    case HL_ERR_INVALID_PARAMETER: return "Hublane refused an argument as invalid";
    case HL_ERR_NOT_LOCKED: return "the connection does not hold the port lock";
    case HL_ERR_NOT_SUPPORTED: return "the IO module cannot answer this";
    case HL_ERR_INVALID_HANDLE: return "no open connection has this handle";
    case HL_ERR_NO_MODULE: return "no IO module is loaded for this port type";
    case HL_ERR_PORT_CLOSED: return "the connection's port is closed";
    case HL_ERR_LOAD_FAILED: return "a library could not be loaded";
    default: return "the IO module reported an error of its own";
    }
}

int RunVersion()
{
    HL_WCHAR wide[32] = {};
    HL_RESULT result = HLS_GetVersion(wide, 32);
    if (result != HL_OK) {
        return Fail("version", result);
    }
    std::string text;
    for (const HL_WCHAR* c = wide; *c != 0; ++c) {
        text += static_cast<char>(*c);
    }
    std::printf("Hublane %s\n", text.c_str());
    return kExitOk;
}

int RunAlive(const OpenTarget& target)
{
    Session session;
    HL_RESULT result = HL_IsPortAlive(target.Param());
    if (result != HL_OK) {
        return Fail("alive", result, target.Param()->portType);
    }
    std::printf("alive\n");
    return kExitOk;
}

int RunSend(const OpenTarget& target, const std::vector<std::uint8_t>& bytes, std::optional<std::uint32_t> waitMs,
            const std::atomic<int>& signal)
{
    const std::uint32_t portType = target.Param()->portType;
    Session session;
    EventPrinter printer(portType);
    // Declared after the printer: closed first, so no callback can still
    // reach the printer when it goes.
    Connection connection;
    // Registered before the send, so that a reply raised at once is seen.
    if (int failed = OpenWithEvents(target.Param(), connection, printer)) {
        return failed;
    }
    HL_RESULT result = HL_Lock(connection.Handle());
    if (result != HL_OK) {
        return Fail("lock", result, portType);
    }
    // The library requires a buffer even for no bytes.
    static const std::uint8_t kNothing = 0;
    const void* buffer = bytes.empty() ? &kNothing : bytes.data();
    std::uint32_t written = 0;
    result = HL_Send(connection.Handle(), 0, 0, buffer, static_cast<std::uint32_t>(bytes.size()), &written);
    if (result != HL_OK) {
        return Fail("send", result, portType);
    }
    std::fprintf(stderr, "hlctl: sent %zu bytes (module reports %u)\n", bytes.size(),
                 static_cast<unsigned>(written));
    if (waitMs) {
        // Until the first reply, the time is up, or a signal.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*waitMs);
        while (std::chrono::steady_clock::now() < deadline && signal.load() == 0 && printer.DataEvents() == 0) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if ((result = HL_Unlock(connection.Handle())) != HL_OK) {
        return Fail("unlock", result, portType);
    }
    if ((result = connection.Close()) != HL_OK) {
        return Fail("close", result, portType);
    }
    if (const int caught = signal.load()) {
        return Interrupted("send", caught);
    }
    if (waitMs && printer.DataEvents() == 0) {
        std::fprintf(stderr, "hlctl: send: no reply came within %u ms.\n", static_cast<unsigned>(*waitMs));
        return kExitFailed;
    }
    return kExitOk;
}

int RunListen(const OpenTarget& target, std::optional<std::uint64_t> count, const std::atomic<int>& signal)
{
    const std::uint32_t portType = target.Param()->portType;
    Session session;
    EventPrinter printer(portType);
    // After the printer, so that it is closed first (see RunSend). The
    // module-level registration ends with the session.
    Connection connection;
    // A device may speak first: the module holds its receive side until the
    // callbacks are registered, so that listen prints from the first byte.
    HL_OPEN_PARAM held = *target.Param();
    held.moduleValue0 |= kOpenHoldReceive;
    if (int failed = OpenWithEvents(&held, connection, printer)) {
        return failed;
    }
    HL_RESULT result = Register(HL_EVENT_CLASS_MODULE, 0, printer);
    if (result != HL_OK) {
        return Fail("register module events", result, portType);
    }
    // A module without the property has no hold either: it reads already.
    result = HL_SetProperty(connection.Handle(), 0, kPropReceive, 1);
    if (result != HL_OK && result != HL_ERR_NOT_SUPPORTED) {
        return Fail("start receiving", result, portType);
    }
    std::fprintf(stderr, "hlctl: listening on %s; Ctrl-C stops\n", PortTypeName(portType));
    const char* ended = nullptr;
    while (signal.load() == 0 && !(count && printer.AllEvents() >= *count) &&
           (ended = printer.ConnectionEnd()) == nullptr) {
        std::this_thread::sleep_for(kPollInterval);
    }
    HL_UnRegisterCallback(HL_EVENT_CLASS_MODULE, 0);
    if ((result = connection.Close()) != HL_OK) {
        return Fail("close", result, portType);
    }
    if (ended != nullptr) {
        std::fprintf(stderr, "hlctl: listen: %s; closed after %llu events.\n", ended,
                     static_cast<unsigned long long>(printer.AllEvents()));
        return kExitFailed;
    }
    std::fprintf(stderr, "hlctl: closed after %llu events\n",
                 static_cast<unsigned long long>(printer.AllEvents()));
    return kExitOk;
}

}  // namespace hlctl
