// A complete Hublane application: opens an Ethernet device, registers for
// its data and status events, locks it, sends a line, waits for the device
// to echo it, then closes the connection and terminates the library.
// Every result is checked and printed by name.
//
//   echo_client HOST PORT [TEXT]
//
// Try it against the device simulator: `hl-devsim` prints the port it
// listens on, then `echo_client 127.0.0.1 PORT`.
#include <hublane/hl_ethernet.h>
#include <hublane/hublane.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the event callbacks tell the main thread. They run on the
// module's reader thread; the mutex guards every member.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    bool lost = false;
};

HL_RESULT OnData(uint32_t, uint32_t, const uint32_t*, uint32_t length, const void* data, void* user)
{
    auto* received = static_cast<Received*>(user);
    {
        std::lock_guard<std::mutex> lock(received->mutex);
        received->data.append(static_cast<const char*>(data), length);
    }
    received->changed.notify_all();
    return HL_OK;
}

HL_RESULT OnStatus(uint32_t code, uint32_t count, const uint32_t* params, uint32_t, const void*, void* user)
{
    auto* received = static_cast<Received*>(user);
    std::printf("status 0x%08x (%u words%s)\n", static_cast<unsigned>(code), static_cast<unsigned>(count),
                count >= 2 && params[1] == HL_ETH_LOST_CLOSED ? ", closed by the device" : "");
    {
        std::lock_guard<std::mutex> lock(received->mutex);
        received->lost = code == HL_ETH_EVENT_STATUS;
    }
    received->changed.notify_all();
    return HL_OK;
}

// Prints the call's result by name; true when it is HL_OK.
bool Check(const char* call, HL_RESULT result)
{
    std::printf("%s: %s (0x%08x)\n", call, HL_ResultName(result), static_cast<unsigned>(result));
    return result == HL_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: echo_client HOST PORT [TEXT]\n");
        return 2;
    }
    const std::string text = argc == 4 ? argv[3] : "hello, device\n";
    const unsigned long port = std::strtoul(argv[2], nullptr, 10);

    // The module reads the host as wide text, with a terminating zero.
    std::vector<HL_WCHAR> host;
    for (const char* c = argv[1]; *c != '\0'; ++c) {
        host.push_back(static_cast<HL_WCHAR>(static_cast<unsigned char>(*c)));
    }
    host.push_back(0);

    if (!Check("HL_Initialize", HL_Initialize())) {
        return 1;
    }
    bool ok = false;
    HL_OPEN_PARAM param{};
    param.moduleValue0 = static_cast<uint32_t>(port);
    param.portType = HL_PORT_ETHERNET;
    param.moduleValue8 = reinterpret_cast<uintptr_t>(host.data());
    param.moduleValue16 = 2000;  // connect timeout, ms
    HL_HANDLE handle = 0;
    Received received;
    if (Check("HL_Open", HL_Open(&param, &handle))) {
        if (Check("HL_RegisterCallback(data)",
                  HL_RegisterCallback(HL_EVENT_CLASS_DATA, handle, OnData, &received)) &&
            Check("HL_RegisterCallback(status)",
                  HL_RegisterCallback(HL_EVENT_CLASS_STATUS, handle, OnStatus, &received)) &&
            Check("HL_Lock", HL_Lock(handle))) {
            uint32_t written = 0;
            if (Check("HL_Send",
                      HL_Send(handle, 0, 0, text.data(), static_cast<uint32_t>(text.size()), &written))) {
                std::unique_lock<std::mutex> lock(received.mutex);
                ok = received.changed.wait_for(lock, std::chrono::seconds(5), [&] {
                    return received.data.size() >= text.size() || received.lost;
                });
                ok = ok && received.data == text;
                std::printf("echo: %s\n", ok ? "received" : "missing");
            }
            Check("HL_Unlock", HL_Unlock(handle));
        }
        ok = Check("HL_Close", HL_Close(handle)) && ok;
    }
    ok = Check("HL_Terminate", HL_Terminate()) && ok;
    return ok ? 0 : 1;
}
