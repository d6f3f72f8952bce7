// Checks the trace lines that the library wrote, as they come: every line
// is a well-formed record in the category "PORT"; on each thread every
// exit line closes the newest open entry line of the same call; and every
// event record has ten fields and shows a callback of the event's class.
#pragma once

#include "stress/world.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace hublane::stress {

class TraceChecker {
public:
    explicit TraceChecker(World& world) : m_world(world) {}

    // Takes the lines written so far out of the capture library and checks
    // them. Any thread may call it; one at a time runs.
    void Drain();
    // After Drain, at rest: no thread may have a call without its exit line.
    void CheckNoOpenCalls(const char* when);

private:
    struct OpenCall {
        WString function;
        WString handle;
    };
    void CheckLine(const test::CaptureThreadLine& line);

    World& m_world;
    // Serialises Drain and guards m_open; taken by no library call.
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, std::vector<OpenCall>> m_open;
};

}  // namespace hublane::stress
