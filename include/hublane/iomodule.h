/*
 * Hublane IO module contract, for module authors.
 *
 * An IO module is a library, one per port type, that does the port work.
 * Hublane loads it from its own directory by the fixed file name of its port
 * type ("HlSerial.dll" / "HlSerial.so", "HlParallel", "HlUsb", "HlEthernet",
 * "HlBluetooth", "HlEthernetDhcp") and resolves the entry points below by
 * their undecorated C names.
 *
 * The two interfaces are laid out as plain vtables: the object's first word
 * points to an array of function pointers, and every function takes the
 * object itself as its first argument. In C++ they are abstract classes with
 * no virtual destructor (a virtual destructor would take two slots in some
 * ABIs and shift every slot after it). In C the same layout is spelled out as
 * a struct of function pointers, so modules built by any compiler line up
 * slot by slot.
 *
 * Every operation returns an HL_RESULT; 0 is success. Any other value a
 * control returns goes back to the application unchanged.
 */
#ifndef HUBLANE_IOMODULE_H
#define HUBLANE_IOMODULE_H

#include <hublane/hublane.h>

#if defined(_WIN32)
#  define HL_MODULE_EXPORT __declspec(dllexport)
#else
#  define HL_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus

/*
 * The event sink that a module calls to raise events. A module gets one per
 * connection (at "CreateControl") and one for module-level events (at
 * "Initialize").
 *
 * OnEvent may be called from any thread of the module, also while an
 * application thread is inside an operation of the same connection:
 *   - a connection's sink from the moment "CreateControl" returns until
 *     "DeleteControl" for that control is called, never after;
 *   - the module-level sink between "Initialize" and "Terminate".
 * The pointers need to stay valid only for the duration of the call. The
 * result is the application callback's result, or a Hublane code when no
 * callback ran (HL_OK: nobody listens; HL_ERR_FAILED: the code belongs to no
 * event class). An event raised from inside an operation or a callback on
 * the calling thread, while a callback of its class runs on another thread,
 * is copied and delivered by that thread once its callback returns; the
 * result is then HL_OK.
 */
class IPortEvent {
public:
    virtual HL_RESULT OnEvent(uint32_t eventCode, uint32_t paramCount, const uint32_t* params, uint32_t dataLength,
                              const void* data) = 0;

protected:
    ~IPortEvent() = default;
};

/*
 * The control object that a module creates per connection. Hublane calls
 * the operations from application threads. It serialises Lock, Unlock, Send,
 * ResetDevice, ExtendFunction and SetProperty on one connection; Open, Close,
 * CancelOperation, GetProperty and GetCapability may run while another
 * thread is inside an operation of the same control, and CancelOperation is
 * meant to do so: it should end a blocked Send or ExtendFunction.
 */
class IPortControl {
public:
    /* Slot 0: reserved, never called. */
    virtual void Reserved0() = 0;
    /* Slot 1: open the port described by the caller's record. handle is the
     * connection's handle, for the module's own use. */
    virtual HL_RESULT Open(const HL_OPEN_PARAM* param, HL_HANDLE handle) = 0;
    /* Slot 2: close the port. On failure the connection stays open. Close
     * must end the control's own operations that block (as CancelOperation
     * does): once a close has begun, Hublane passes no CancelOperation of
     * the connection on, and it waits for those operations before it
     * deletes the control. */
    virtual HL_RESULT Close() = 0;
    /* Slot 3: take the port for exclusive use. */
    virtual HL_RESULT Lock() = 0;
    /* Slot 4: release the port. */
    virtual HL_RESULT Unlock() = 0;
    /* Slot 5: send; buffer is never null, word is never null. */
    virtual HL_RESULT Send(uint32_t value1, uint32_t value2, const void* buffer, uint32_t value3,
                           uint32_t* word) = 0;
    /* Slot 6: cancel a running operation. */
    virtual HL_RESULT CancelOperation() = 0;
    /* Slot 7: reset the device. */
    virtual HL_RESULT ResetDevice() = 0;
    /* Slot 8: module-defined function. inBuffer is null only for the
     * registration call ExtendFunction(0, 0xFFFF0000, null, 0, null, 0, null)
     * that Hublane makes on a temporary control when an application
     * registers a module-level callback. word is null only when outBuffer is. */
    virtual HL_RESULT ExtendFunction(uint32_t value1, uint32_t value2, const void* inBuffer, uint32_t value3,
                                     void* outBuffer, uint32_t value4, uint32_t* word) = 0;
    /* Slot 9: read a property; value is never null. Property 6 (HL_PROP_MODE)
     * is answered by Hublane and never reaches the module. */
    virtual HL_RESULT GetProperty(uint32_t value1, uint32_t propertyId, uint64_t* value) = 0;
    /* Slot 10: set a property. Property 6 never reaches the module. */
    virtual HL_RESULT SetProperty(uint32_t value1, uint32_t propertyId, uint64_t value) = 0;
    /* Slot 11: read a capability; value is never null. */
    virtual HL_RESULT GetCapability(uint32_t value1, uint32_t value2, uint64_t* value) = 0;

protected:
    ~IPortControl() = default;
};

extern "C" {

#else /* C */

typedef struct IPortEvent IPortEvent;
typedef struct IPortControl IPortControl;

/* Kept as written: the formatter would break these members after the name. */
/* clang-format off */
typedef struct IPortEventVtbl {
    HL_RESULT (*OnEvent)(IPortEvent* self, uint32_t eventCode, uint32_t paramCount,
                         const uint32_t* params, uint32_t dataLength, const void* data);
} IPortEventVtbl;
/* clang-format on */

struct IPortEvent {
    const IPortEventVtbl* vtbl;
};

/* Kept as written: the formatter would break these members after the name. */
/* clang-format off */
typedef struct IPortControlVtbl {
    void (*Reserved0)(IPortControl* self);
    HL_RESULT (*Open)(IPortControl* self, const HL_OPEN_PARAM* param, HL_HANDLE handle);
    HL_RESULT (*Close)(IPortControl* self);
    HL_RESULT (*Lock)(IPortControl* self);
    HL_RESULT (*Unlock)(IPortControl* self);
    HL_RESULT (*Send)(IPortControl* self, uint32_t value1, uint32_t value2, const void* buffer,
                      uint32_t value3, uint32_t* word);
    HL_RESULT (*CancelOperation)(IPortControl* self);
    HL_RESULT (*ResetDevice)(IPortControl* self);
    HL_RESULT (*ExtendFunction)(IPortControl* self, uint32_t value1, uint32_t value2,
                                const void* inBuffer, uint32_t value3, void* outBuffer,
                                uint32_t value4, uint32_t* word);
    HL_RESULT (*GetProperty)(IPortControl* self, uint32_t value1, uint32_t propertyId,
                             uint64_t* value);
    HL_RESULT (*SetProperty)(IPortControl* self, uint32_t value1, uint32_t propertyId,
                             uint64_t value);
    HL_RESULT (*GetCapability)(IPortControl* self, uint32_t value1, uint32_t value2,
                               uint64_t* value);
} IPortControlVtbl;
/* clang-format on */

struct IPortControl {
    const IPortControlVtbl* vtbl;
};

#endif /* __cplusplus */

/*
 * Entry points, exported with C linkage under these names:
 *
 * "Initialize"    required. Called once after loading, with the module-level
 *                 event sink. 0: the module is usable; anything else: it is
 *                 unloaded at once, without "Terminate".
 * "Terminate"     required. Called once before unloading, after every control
 *                 has gone back through "DeleteControl". Result ignored.
 * "CreateControl" required. Make a control for a new connection. sink is the
 *                 connection's event sink, or null for the temporary control
 *                 of a module-level registration. Return 0 and store the new
 *                 control in *outControl, or return non-zero.
 * "DeleteControl" required. Destroy a control. Its result is what HL_Close
 *                 returns; the control is gone whatever it returns. No event
 *                 may reach the control's sink once this has returned.
 * "IsPortAlive"   optional. Probe the port that the caller's record names,
 *                 without a connection; the result goes to the caller as is.
 */
typedef HL_RESULT (*HL_MODULE_INITIALIZE_FN)(IPortEvent* moduleSink);
typedef HL_RESULT (*HL_MODULE_TERMINATE_FN)(void);
typedef HL_RESULT (*HL_MODULE_CREATE_CONTROL_FN)(IPortEvent* sink, IPortControl** outControl);
typedef HL_RESULT (*HL_MODULE_DELETE_CONTROL_FN)(IPortControl* control);
typedef HL_RESULT (*HL_MODULE_IS_PORT_ALIVE_FN)(const HL_OPEN_PARAM* param);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HUBLANE_IOMODULE_H */
