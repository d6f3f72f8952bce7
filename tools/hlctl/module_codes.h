// What hlctl knows of the shipped IO modules: the names their headers give
// their own result codes, and the status events by which they report that
// the device went away.
#pragma once

#include <hublane/hublane.h>

#include <cstdint>

namespace hlctl {

struct ModuleCode {
    HL_RESULT code;
    const char* name;      // as in the module's header, e.g. "HL_ETH_REFUSED"
    const char* sentence;  // what it means, for the error line
};

// The module's own code for the port type's module; null for a code it does
// not define (or a module hlctl does not know).
const ModuleCode* FindModuleCode(std::uint32_t portType, HL_RESULT code);

// For a status event that ends the connection (the device closed it, the
// line went away), the sentence that says so; null for any other event.
const char* ConnectionEndText(std::uint32_t portType, std::uint32_t code, std::uint32_t paramCount,
                              const std::uint32_t* params);

}  // namespace hlctl
