/*
 * Hublane trace-log library contract, for trace-log library authors.
 *
 * Hublane loads "Tracewell.dll" ("Tracewell.so" elsewhere) from its own
 * directory at the first HL_Initialize and resolves the four entries below
 * by name. All four must be exported, or the library is not used. It stays
 * loaded until Hublane itself is unloaded.
 *
 * What Hublane relies on:
 *   - once TWLog_Initialize has returned 0, TWLog_Log may be called at any
 *     time from any thread, also from several threads at once;
 *   - both strings are valid only for the duration of the call;
 *   - each TWLog_Log call carries one record, a line of comma-separated
 *     fields without a line terminator (a line break appears only inside a
 *     quoted field);
 *   - TWLog_Terminate may be called without TWLog_Initialize before it (when
 *     another entry is missing).
 */
#ifndef HUBLANE_TRACELOG_H
#define HUBLANE_TRACELOG_H

#include <hublane/hublane.h>

#if defined(_WIN32)
#  define TWLOG_API __declspec(dllexport)
#else
#  define TWLOG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Start the library; 0 means ready. Any other value turns tracing off. */
typedef uint32_t (*TWLOG_INITIALIZE_FN)(void);
/* Stop the library. The result is ignored. */
typedef uint32_t (*TWLOG_TERMINATE_FN)(void);
/* Write one record line in the given category. The result is ignored. */
typedef uint32_t (*TWLOG_LOG_FN)(const HL_WCHAR* category, const HL_WCHAR* text);
/* Write a line with a block of bytes. Must be exported; Hublane never calls
 * it, so its meaning is the trace-log library's own. */
typedef uint32_t (*TWLOG_LOGDATA_FN)(const HL_WCHAR* category, const HL_WCHAR* text, const void* data,
                                     uint32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HUBLANE_TRACELOG_H */
