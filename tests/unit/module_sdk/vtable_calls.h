/* Shared by the C translation unit and the C++ test. */
#ifndef HUBLANE_TEST_VTABLE_CALLS_H
#define HUBLANE_TEST_VTABLE_CALLS_H

#include <hublane/iomodule.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls slot 0..11 of control (an IPortControl) through IPortControlVtbl.
 * word and value receive the outputs of the slots that have them. */
HL_RESULT CallSlotFromC(void* control, unsigned slot, uint32_t* word, uint64_t* value);

#ifdef __cplusplus
}
#endif

#endif
