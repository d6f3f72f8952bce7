/*
 * Hublane application interface.
 *
 * One flat, C-callable interface to devices on six kinds of port. Every
 * function returns an HL_RESULT: HL_OK (0) on success, one of the HL_ERR_
 * codes below, or a code passed through unchanged from an IO module.
 * No function throws or reports failure any other way.
 *
 * Usable from C (C99 and later) and from C++ (C++11 and later). Fixed-width
 * types only; no operating-system header is included. One exception to C99:
 * HL_WTEXT needs the u"" literals of C11, so outside Windows (where it is
 * L"") a C99 translation unit has no HL_WTEXT and spells wide text as
 * arrays of HL_WCHAR.
 */
#ifndef HUBLANE_HUBLANE_H
#define HUBLANE_HUBLANE_H

#include <stddef.h>
#include <stdint.h>

#include <hublane/hublane_version.h>

/* Export macro. Windows: the DLL exports through its .def file, consumers
 * import. Elsewhere: default visibility for the exports, everything else in
 * the library stays hidden. */
#if defined(_WIN32)
#  if defined(HUBLANE_BUILDING)
#    define HL_API
#  else
#    define HL_API __declspec(dllimport)
#  endif
#else
#  if defined(HUBLANE_BUILDING)
#    define HL_API __attribute__((visibility("default")))
#  else
#    define HL_API
#  endif
#endif

/* Wide text: 16-bit code units. wchar_t on Windows; char16_t elsewhere (in C
 * that is uint_least16_t, the same type that <uchar.h> calls char16_t). */
#if defined(_WIN32)
typedef wchar_t HL_WCHAR;
#  define HL_WTEXT_(s) L##s
#elif defined(__cplusplus)
typedef char16_t HL_WCHAR;
#  define HL_WTEXT_(s) u##s
#else
typedef uint_least16_t HL_WCHAR;
#  if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#    define HL_WTEXT_(s) u##s
#  endif
#endif
/* A wide string literal of the type HL_WCHAR: HL_WTEXT("PORT"). */
#if defined(HL_WTEXT_)
#  define HL_WTEXT(s) HL_WTEXT_(s)
#endif

/* A constant of a fixed-width type, without a C-style cast in C++ (for the
 * module constant headers too): HL_CONSTANT(HL_RESULT, 0x80000001u). */
#if defined(__cplusplus)
#  define HL_CONSTANT(type, value) static_cast<type>(value)
#else
#  define HL_CONSTANT(type, value) ((type)(value))
#endif

/* Compile-time check usable from C99 and C++. */
#if defined(__cplusplus)
#  define HL_STATIC_ASSERT(cond, name) static_assert(cond, #  name)
#else
#  define HL_STATIC_ASSERT(cond, name) typedef char hl_static_assert_##name[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A result code. */
typedef uint32_t HL_RESULT;
/* A connection handle. Only 1 to 0xFFFFFFFF are ever handed out; 0 is never
 * valid. Always passed and compared as 64 bits. */
typedef uint64_t HL_HANDLE;

/* ---- Result codes ------------------------------------------------------ */
#define HL_OK                    HL_CONSTANT(HL_RESULT, 0x00000000u)
#define HL_ERR_FAILED            HL_CONSTANT(HL_RESULT, 0x80000001u)
#define HL_ERR_NOT_INITIALIZED   HL_CONSTANT(HL_RESULT, 0x80000002u)
#define HL_ERR_INVALID_PARAMETER HL_CONSTANT(HL_RESULT, 0x80000003u)
#define HL_ERR_NOT_LOCKED        HL_CONSTANT(HL_RESULT, 0x80000005u)
#define HL_ERR_NOT_SUPPORTED     HL_CONSTANT(HL_RESULT, 0x80000008u)
#define HL_ERR_INVALID_HANDLE    HL_CONSTANT(HL_RESULT, 0x8000000Eu)
#define HL_ERR_NO_MODULE         HL_CONSTANT(HL_RESULT, 0x40000007u)
#define HL_ERR_PORT_CLOSED       HL_CONSTANT(HL_RESULT, 0x40000008u)
/* Used inside the library only; never returned to an application. */
#define HL_ERR_LOAD_FAILED HL_CONSTANT(HL_RESULT, 0x20000005u)

/* ---- Port types: the value at offset 4 of HL_OPEN_PARAM ---------------- */
#define HL_PORT_SERIAL        1u
#define HL_PORT_PARALLEL      2u
#define HL_PORT_USB           3u
#define HL_PORT_ETHERNET      4u
#define HL_PORT_BLUETOOTH     5u
#define HL_PORT_ETHERNET_DHCP 6u

/* ---- Event classes, for HL_RegisterCallback ---------------------------- */
/* Per-connection events whose code has bit 28 (0x10000000) set. */
#define HL_EVENT_CLASS_DATA 0u
/* Per-connection events whose code has bit 30 (0x40000000) set, bit 28 clear. */
#define HL_EVENT_CLASS_STATUS 2u
/* Module-level events; their code has bit 31 set. Registered without a handle. */
#define HL_EVENT_CLASS_MODULE 3u

/* ---- Properties -------------------------------------------------------- */
/* The port's mode word, kept by the library itself: 3 after opening; 0, 1 or
 * 2 may be set; the module may restore 3 by event. */
#define HL_PROP_MODE 6u

/* The open-parameter record, 24 bytes, little-endian. The library reads only
 * the port type; the other fields belong to the IO module of that type. */
typedef struct HL_OPEN_PARAM {
    uint32_t moduleValue0;  /* offset 0: for the IO module */
    uint32_t portType;      /* offset 4: HL_PORT_SERIAL .. HL_PORT_ETHERNET_DHCP */
    uint64_t moduleValue8;  /* offset 8: for the IO module (a pointer fits) */
    uint64_t moduleValue16; /* offset 16: for the IO module */
} HL_OPEN_PARAM;

HL_STATIC_ASSERT(sizeof(HL_OPEN_PARAM) == 24, hl_open_param_size);
HL_STATIC_ASSERT(offsetof(HL_OPEN_PARAM, moduleValue0) == 0, hl_open_param_offset0);
HL_STATIC_ASSERT(offsetof(HL_OPEN_PARAM, portType) == 4, hl_open_param_offset4);
HL_STATIC_ASSERT(offsetof(HL_OPEN_PARAM, moduleValue8) == 8, hl_open_param_offset8);
HL_STATIC_ASSERT(offsetof(HL_OPEN_PARAM, moduleValue16) == 16, hl_open_param_offset16);

/* An application's event callback. Runs on an IO module's thread with the
 * event as the module raised it and the userData given at registration; its
 * result goes back to the module. */
typedef HL_RESULT (*HL_EVENT_CALLBACK)(uint32_t eventCode, uint32_t paramCount, const uint32_t* params,
                                       uint32_t dataLength, const void* data, void* userData);

/* ---- Exported functions ------------------------------------------------ */
/* Every function may be called from any thread. */

/* Loads the trace-log library and the IO modules. Always HL_OK, except
 * HL_ERR_FAILED when called from inside another call of this library on the
 * same thread or from an event callback, where it would wait for itself or
 * unload the module that runs the callback; then nothing is done. */
HL_API HL_RESULT HL_Initialize(void);
/* Closes every connection, shuts down and unloads the IO modules. HL_OK, or
 * HL_ERR_FAILED from inside another call or a callback, as above. */
HL_API HL_RESULT HL_Terminate(void);

HL_API HL_RESULT HL_Open(const HL_OPEN_PARAM* param, HL_HANDLE* outHandle);
HL_API HL_RESULT HL_Close(HL_HANDLE handle);
HL_API HL_RESULT HL_PortOpen(HL_HANDLE handle, const HL_OPEN_PARAM* param);
HL_API HL_RESULT HL_PortClose(HL_HANDLE handle);
HL_API HL_RESULT HL_Lock(HL_HANDLE handle);
HL_API HL_RESULT HL_Unlock(HL_HANDLE handle);
HL_API HL_RESULT HL_Send(HL_HANDLE handle, uint32_t value1, uint32_t value2, const void* buffer, uint32_t value3,
                         uint32_t* word);
HL_API HL_RESULT HL_CancelOperation(HL_HANDLE handle);
HL_API HL_RESULT HL_ResetDevice(HL_HANDLE handle);
HL_API HL_RESULT HL_ExtendFunction(HL_HANDLE handle, uint32_t value1, uint32_t value2, const void* inBuffer,
                                   uint32_t value3, void* outBuffer, uint32_t value4, uint32_t* word);
HL_API HL_RESULT HL_RegisterCallback(uint32_t eventClass, HL_HANDLE handle, HL_EVENT_CALLBACK callback,
                                     void* userData);
HL_API HL_RESULT HL_UnRegisterCallback(uint32_t eventClass, HL_HANDLE handle);
HL_API HL_RESULT HL_GetProperty(HL_HANDLE handle, uint32_t value1, uint32_t propertyId, uint64_t* value);
HL_API HL_RESULT HL_SetProperty(HL_HANDLE handle, uint32_t value1, uint32_t propertyId, uint64_t value);
HL_API HL_RESULT HL_GetCapability(HL_HANDLE handle, uint32_t value1, uint32_t value2, uint64_t* value);
HL_API HL_RESULT HL_IsPortAlive(const HL_OPEN_PARAM* param);

/* Copies the version text "3.12.0.0" with its terminating zero (9 wide
 * characters) to buffer. HL_ERR_FAILED, writing nothing, when buffer is null
 * or length (in wide characters) is below 9. Needs no HL_Initialize. */
HL_API HL_RESULT HLS_GetVersion(HL_WCHAR* buffer, uint32_t length);

/* The library's own result codes, one by one, for tools that list or parse
 * them: index 0, 1, ... stores the code in *code (when code is not NULL)
 * and returns its symbolic name; past the last one it returns NULL. Not
 * exported: inline. */
static inline const char* HL_ResultCodeAt(uint32_t index, HL_RESULT* code)
{
    static const struct {
        HL_RESULT code;
        const char* name;
    } kCodes[] = {
        {HL_OK, "HL_OK"},
        {HL_ERR_FAILED, "HL_ERR_FAILED"},
        {HL_ERR_NOT_INITIALIZED, "HL_ERR_NOT_INITIALIZED"},
        {HL_ERR_INVALID_PARAMETER, "HL_ERR_INVALID_PARAMETER"},
        {HL_ERR_NOT_LOCKED, "HL_ERR_NOT_LOCKED"},
        {HL_ERR_NOT_SUPPORTED, "HL_ERR_NOT_SUPPORTED"},
        {HL_ERR_INVALID_HANDLE, "HL_ERR_INVALID_HANDLE"},
        {HL_ERR_NO_MODULE, "HL_ERR_NO_MODULE"},
        {HL_ERR_PORT_CLOSED, "HL_ERR_PORT_CLOSED"},
        {HL_ERR_LOAD_FAILED, "HL_ERR_LOAD_FAILED"},
    };
    if (index >= sizeof kCodes / sizeof kCodes[0]) {
        return NULL;
    }
    if (code != NULL) {
        *code = kCodes[index].code;
    }
    return kCodes[index].name;
}

/* The symbolic name of a result code, for logs and tools; "module code" for
 * a value that is not one of the library's own. Not exported: inline. */
static inline const char* HL_ResultName(HL_RESULT code)
{
    HL_RESULT known = HL_OK;
    const char* name = NULL;
    uint32_t i = 0;
    for (i = 0; (name = HL_ResultCodeAt(i, &known)) != NULL; ++i) {
        if (known == code) {
            return name;
        }
    }
    return "module code";
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HUBLANE_HUBLANE_H */
