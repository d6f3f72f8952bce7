// The relay module: an IO module for hlctl's tests that puts the fake IO
// module to work inside hlctl's own process, where a test cannot reach it.
//
// Staged under a module file name ("HlEthernet.so"), it loads the fake
// staged beside it as "relay-<its own file name>", and then:
//   - scripts the fake from "<its own file name>.script", read at
//     "Initialize" (see ApplyScriptLine);
//   - forwards every entry point and every control slot to the fake, and
//     appends one line per call to "<its own file name>.record", flushed at
//     once, with what the test needs to see: the decoded open record and the
//     bytes of every Send;
//   - raises the script's "after registration" events on a thread of the
//     fake once a module-level callback has been registered, which hlctl's
//     listen does after its per-connection registrations.
#include "fixtures/fake_module/fake_module_api.h"

#include <hublane/iomodule.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hublane::test::EventTarget;
using hublane::test::FakeEvent;
using hublane::test::FakeModule;
using hublane::test::FakeOp;

// The registration notice that Hublane sends on a temporary control.
constexpr std::uint32_t kRegistrationFunction = 0xFFFF0000u;

std::string Hex(const void* data, std::size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// The wide text that offset 8 points to (at most 1024 units; \uXXXX for
// anything beyond ASCII), or "null".
std::string WideField(std::uint64_t address)
{
    if (address == 0) {
        return "null";
    }
    const auto* text = reinterpret_cast<const HL_WCHAR*>(static_cast<std::uintptr_t>(address));
    std::string out;
    for (std::size_t i = 0; i < 1024 && text[i] != 0; ++i) {
        if (text[i] < 0x80) {
            out += static_cast<char>(text[i]);
        } else {
            char unit[8];
            std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(text[i]));
            out += unit;
        }
    }
    return out;
}

std::string DescribeParam(const HL_OPEN_PARAM* param)
{
    if (param == nullptr) {
        return "param=null";
    }
    std::ostringstream out;
    out << "type=" << param->portType << " field0=" << param->moduleValue0
        << " field8=" << WideField(param->moduleValue8) << " field16=" << param->moduleValue16;
    return out.str();
}

std::optional<FakeOp> OpByName(const std::string& name)
{
    for (std::uint32_t kind = 0; kind < FAKE_MODULE_OP_COUNT; ++kind) {
        auto op = static_cast<FakeOp>(kind);
        if (name == hublane::test::FakeOpName(op)) {
            return op;
        }
    }
    return std::nullopt;
}

// "CODE HEXDATA|- [PARAM...]", numbers in hex.
bool ParseEvent(std::istringstream& in, FakeEvent& event)
{
    std::string data;
    if (!(in >> std::hex >> event.code >> data)) {
        return false;
    }
    if (data != "-") {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            event.data.push_back(static_cast<std::uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
        }
    }
    std::uint32_t param = 0;
    while (in >> std::hex >> param) {
        event.params.push_back(param);
    }
    return true;
}

class Relay {
public:
    HL_RESULT Start(IPortEvent* moduleSink);
    HL_RESULT Stop();
    void Record(const std::string& line);
    FakeModule& Fake() { return m_fake; }
    void SetHandle(HL_HANDLE handle);
    // The module-level registration notice: raises the scripted events.
    void OnRegistered();

private:
    void ApplyScriptLine(const std::string& line);

    FakeModule m_fake;
    std::string m_recordPath;
    std::vector<FakeEvent> m_afterRegistration;
    // Guards the record file's writes and m_handle: calls come from hlctl's
    // main thread and (for events) from the fake's threads. Held only for
    // the write itself, never around a call into the fake or Hublane.
    std::mutex m_lock;
    HL_HANDLE m_handle = 0;
};

Relay g_relay;

HL_RESULT Relay::Start(IPortEvent* moduleSink)
{
    hublane::WString own;
    if (!hublane::ModuleFileName(hublane::ModuleOfAddress(&g_relay), own)) {
        return HL_ERR_FAILED;
    }
    std::filesystem::path self(hublane::test::Narrow(own));
    m_recordPath = self.string() + ".record";
    if (!m_fake.Load(self.parent_path() / ("relay-" + self.filename().string()))) {
        Record("Initialize no-fake");
        return HL_ERR_FAILED;
    }
    std::ifstream script(self.string() + ".script");
    for (std::string line; std::getline(script, line);) {
        ApplyScriptLine(line);
    }
    auto init = m_fake.Get<HL_MODULE_INITIALIZE_FN>("Initialize");
    HL_RESULT result = init(moduleSink);
    Record("Initialize " + std::to_string(result));
    return result;
}

// Script lines, numbers in hex:
//   result OP CODE                       every OP call returns CODE
//   event OP CODE HEXDATA|- [PARAM...]   raised from inside the next OP call
//   registered CODE HEXDATA|- [PARAM...] raised on a fake thread after a
//                                        module-level registration, on the
//                                        connection (module sink for bit 31)
// OP is a FakeOpName.
void Relay::ApplyScriptLine(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "registered") {
        FakeEvent event;
        if (ParseEvent(in, event)) {
            m_afterRegistration.push_back(event);
        }
        return;
    }
    std::string opName;
    in >> opName;
    auto op = OpByName(opName);
    if (!op) {
        return;
    }
    if (verb == "result") {
        HL_RESULT code = 0;
        if (in >> std::hex >> code) {
            m_fake.SetResult(*op, code);
        }
    } else if (verb == "event") {
        FakeEvent event;
        if (ParseEvent(in, event)) {
            m_fake.RaiseDuring(*op, event);
        }
    }
}

HL_RESULT Relay::Stop()
{
    auto terminate = m_fake.Get<HL_MODULE_TERMINATE_FN>("Terminate");
    HL_RESULT result = terminate != nullptr ? terminate() : HL_ERR_FAILED;
    Record("Terminate " + std::to_string(result));
    // Joins the fake's threads here, not in a destructor at unload.
    m_fake.Unload();
    return result;
}

void Relay::Record(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::ofstream out(m_recordPath, std::ios::app | std::ios::binary);
    out << line << '\n';
}

void Relay::SetHandle(HL_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_handle = handle;
}

void Relay::OnRegistered()
{
    HL_HANDLE handle = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        handle = m_handle;
    }
    for (const auto& event : m_afterRegistration) {
        auto target = (event.code & 0x80000000u) != 0 ? EventTarget::Module() : EventTarget::Handle(handle);
        m_fake.RaiseEventAsync(target, event);
    }
    m_afterRegistration.clear();
}

std::string Result(const char* op, HL_RESULT result)
{
    char code[16];
    std::snprintf(code, sizeof code, " %08x", static_cast<unsigned>(result));
    return std::string(op) + code;
}

// A control of the fake behind a recording front.
class RelayControl final : public IPortControl {
public:
    explicit RelayControl(IPortControl* inner) : m_inner(inner) {}
    IPortControl* Inner() const { return m_inner; }

    void Reserved0() override { m_inner->Reserved0(); }
    HL_RESULT Open(const HL_OPEN_PARAM* param, HL_HANDLE handle) override
    {
        g_relay.SetHandle(handle);
        HL_RESULT result = m_inner->Open(param, handle);
        g_relay.Record(Result("Open", result) + " " + DescribeParam(param));
        return result;
    }
    HL_RESULT Close() override { return Forward("Close", m_inner->Close()); }
    HL_RESULT Lock() override { return Forward("Lock", m_inner->Lock()); }
    HL_RESULT Unlock() override { return Forward("Unlock", m_inner->Unlock()); }
    HL_RESULT Send(std::uint32_t value1, std::uint32_t value2, const void* buffer, std::uint32_t value3,
                   std::uint32_t* word) override
    {
        std::string bytes = Hex(buffer, value3);
        HL_RESULT result = m_inner->Send(value1, value2, buffer, value3, word);
        g_relay.Record(Result("Send", result) + " " + std::to_string(value1) + " " + std::to_string(value2) + " " +
                       std::to_string(value3) + " " + (bytes.empty() ? "-" : bytes));
        return result;
    }
    HL_RESULT CancelOperation() override { return Forward("CancelOperation", m_inner->CancelOperation()); }
    HL_RESULT ResetDevice() override { return Forward("ResetDevice", m_inner->ResetDevice()); }
    HL_RESULT ExtendFunction(std::uint32_t value1, std::uint32_t value2, const void* inBuffer,
                             std::uint32_t value3, void* outBuffer, std::uint32_t value4,
                             std::uint32_t* word) override
    {
        HL_RESULT result = m_inner->ExtendFunction(value1, value2, inBuffer, value3, outBuffer, value4, word);
        Forward("ExtendFunction", result);
        if (value2 == kRegistrationFunction && inBuffer == nullptr) {
            g_relay.OnRegistered();
        }
        return result;
    }
    HL_RESULT GetProperty(std::uint32_t value1, std::uint32_t id, std::uint64_t* value) override
    {
        return Forward("GetProperty", m_inner->GetProperty(value1, id, value));
    }
    HL_RESULT SetProperty(std::uint32_t value1, std::uint32_t id, std::uint64_t value) override
    {
        HL_RESULT result = m_inner->SetProperty(value1, id, value);
        g_relay.Record(Result("SetProperty", result) + " " + std::to_string(value1) + " " + std::to_string(id) +
                       " " + std::to_string(value));
        return result;
    }
    HL_RESULT GetCapability(std::uint32_t value1, std::uint32_t value2, std::uint64_t* value) override
    {
        return Forward("GetCapability", m_inner->GetCapability(value1, value2, value));
    }

private:
    static HL_RESULT Forward(const char* op, HL_RESULT result)
    {
        g_relay.Record(Result(op, result));
        return result;
    }

    IPortControl* m_inner;
};

}  // namespace

extern "C" {

HL_MODULE_EXPORT HL_RESULT Initialize(IPortEvent* moduleSink) { return g_relay.Start(moduleSink); }

HL_MODULE_EXPORT HL_RESULT Terminate() { return g_relay.Stop(); }

HL_MODULE_EXPORT HL_RESULT CreateControl(IPortEvent* sink, IPortControl** outControl)
{
    IPortControl* inner = nullptr;
    HL_RESULT result = g_relay.Fake().Get<HL_MODULE_CREATE_CONTROL_FN>("CreateControl")(sink, &inner);
    if (result == HL_OK) {
        *outControl = new RelayControl(inner);
    }
    g_relay.Record(Result("CreateControl", result));
    return result;
}

HL_MODULE_EXPORT HL_RESULT DeleteControl(IPortControl* control)
{
    auto* relay = static_cast<RelayControl*>(control);
    HL_RESULT result = g_relay.Fake().Get<HL_MODULE_DELETE_CONTROL_FN>("DeleteControl")(relay->Inner());
    delete relay;
    g_relay.Record(Result("DeleteControl", result));
    return result;
}

HL_MODULE_EXPORT HL_RESULT IsPortAlive(const HL_OPEN_PARAM* param)
{
    HL_RESULT result = g_relay.Fake().Get<HL_MODULE_IS_PORT_ALIVE_FN>("IsPortAlive")(param);
    g_relay.Record(Result("IsPortAlive", result) + " " + DescribeParam(param));
    return result;
}

}  // extern "C"
