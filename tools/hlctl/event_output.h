// Events as hlctl prints them, one line each on stdout, from whichever
// module thread raises them, named by the class they were delivered as:
//   data 0x10000001 5 bytes: hello
//   status 0x40000003 params=3
// Bytes outside printable ASCII appear as \n, \r, \t, \\ or \xNN.
#pragma once

#include <hublane/hublane.h>

#include <cstdint>
#include <string>

namespace hlctl {

// The line for one event, without its line end.
std::string FormatEvent(const char* className, std::uint32_t code, std::uint32_t paramCount,
                        const std::uint32_t* params, std::uint32_t dataLength, const void* data);

// Prints the events of the classes it is registered for, counts the data
// events and notes a status event that ends the connection. Each registration's user data is the printer's route for
// that class, so a line names the class that Hublane delivered it as.
class EventPrinter {
public:
    // portType: the connection's, to tell its module's end-of-connection
    // events (see ConnectionEnd).
    explicit EventPrinter(std::uint32_t portType);
    EventPrinter(const EventPrinter&) = delete;
    EventPrinter& operator=(const EventPrinter&) = delete;

    static HL_RESULT OnEvent(std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
                             std::uint32_t dataLength, const void* data, void* userData);
    // The user data to register for an event class (data, status, module).
    void* RouteFor(std::uint32_t eventClass);
    std::uint64_t DataEvents() const;
    std::uint64_t AllEvents() const;
    // The sentence of the first status event that said the device went
    // away, or null while none came.
    const char* ConnectionEnd() const;

private:
    struct Route {
        EventPrinter* printer;
        const char* className;
        bool isData;
    };
    void Print(const Route& route, std::uint32_t code, std::uint32_t paramCount, const std::uint32_t* params,
               std::uint32_t dataLength, const void* data);

    Route m_routes[3];
    // The counts are read by the main thread while module threads add to
    // them; guarded by the output lock in event_output.cpp, which also keeps
    // the lines of events raised at once on different threads whole.
    std::uint64_t m_dataEvents = 0;
    std::uint64_t m_allEvents = 0;
    const char* m_connectionEnd = nullptr;
    const std::uint32_t m_portType;
};

}  // namespace hlctl
