/* Calls one slot of a control through the C view of the contract, with
 * arguments that tell the slots apart, as a module loader written in C
 * would. */
#include "vtable_calls.h"

HL_RESULT CallSlotFromC(void* control, unsigned slot, uint32_t* word, uint64_t* value)
{
    IPortControl* self = (IPortControl*)control;
    const IPortControlVtbl* vtbl = self->vtbl;
    switch (slot) {
    case 0: vtbl->Reserved0(self); return HL_OK;
    case 1: return vtbl->Open(self, (const HL_OPEN_PARAM*)(uintptr_t)0x1010u, 0x1122334455667788u);
    case 2: return vtbl->Close(self);
    case 3: return vtbl->Lock(self);
    case 4: return vtbl->Unlock(self);
    case 5: return vtbl->Send(self, 51u, 52u, (const void*)(uintptr_t)0x5050u, 53u, word);
    case 6: return vtbl->CancelOperation(self);
    case 7: return vtbl->ResetDevice(self);
    case 8:
        return vtbl->ExtendFunction(self, 81u, 82u, (const void*)(uintptr_t)0x8080u, 83u,
                                    (void*)(uintptr_t)0x8181u, 84u, word);
    case 9: return vtbl->GetProperty(self, 91u, 92u, value);
    case 10: return vtbl->SetProperty(self, 101u, 102u, 0x1030000000000001u);
    case 11: return vtbl->GetCapability(self, 111u, 112u, value);
    default: return HL_ERR_INVALID_PARAMETER;
    }
}
