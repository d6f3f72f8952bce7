/*
 * HlParallel, the parallel-port IO module (port type 2, HL_PORT_PARALLEL):
 * what an application puts into the open record, and the module's event
 * codes, properties, capabilities and result codes, with their names and
 * sentences. Plain C and C++.
 *
 * Open record (HL_OPEN_PARAM):
 *   moduleValue0   bits 0-30: port number N, the Nth port (1 is the first):
 *                  "/dev/lp<N-1>" on Linux, "\\.\LPT<N>" on Windows; used
 *                  when moduleValue8 is 0. Bit 31: HL_PAR_OPEN_HOLD_RECEIVE.
 *   moduleValue8   0, or the address of a NUL-terminated HL_WCHAR device
 *                  path, read up to HL_PAR_MAX_PATH characters:
 *                  "/dev/lp0" (the line-printer driver), "/dev/parport0"
 *                  (ppdev), "LPT1" or "\\.\LPT1" on Windows. Any other
 *                  writable device, pipe or file is accepted too; it takes
 *                  the bytes but has no status lines, claim or reset.
 *   moduleValue16  timings, packed (see HL_PAR_TIMINGS):
 *                    bits  0-31  send timeout in ms; 0: a send waits as
 *                                long as the printer needs
 *                    bits 32-47  status poll interval in ms; 0 gives
 *                                HL_PAR_DEFAULT_POLL_MS
 *                    bits 48-63  0
 *
 * With HL_PAR_OPEN_HOLD_RECEIVE the port opens, but the module raises no
 * event (status or reverse-channel data) until the application writes 1 to
 * HL_PAR_PROP_RECEIVE, so that a callback registered after HL_Open sees the
 * first status report.
 */
#ifndef HUBLANE_HL_PARALLEL_H
#define HUBLANE_HL_PARALLEL_H

#include <hublane/hublane.h>

#define HL_PAR_MAX_PATH        1024u
#define HL_PAR_DEFAULT_POLL_MS 250u

#define HL_PAR_OPEN_HOLD_RECEIVE 0x80000000u

/* Packs the timings into moduleValue16. */
#define HL_PAR_TIMINGS(sendTimeoutMs, pollMs)                                                                     \
  (HL_CONSTANT(uint64_t, HL_CONSTANT(uint32_t, sendTimeoutMs)) | (HL_CONSTANT(uint64_t, (pollMs)&0xFFFFu) << 32))

/* ---- The printer's status lines ------------------------------------------
 * Bits of HL_PAR_PROP_STATUS; the status event carries the same four lines
 * as four parameter words, each 0 or 1, in this order. */
#define HL_PAR_LINE_BUSY      0x1u /* the printer takes no byte now */
#define HL_PAR_LINE_PAPER_OUT 0x2u /* paper end */
#define HL_PAR_LINE_SELECTED  0x4u /* the printer is on line */
#define HL_PAR_LINE_ERROR     0x8u /* the printer reports a fault */

/* ---- Events (per connection) -------------------------------------------- */
/* Reverse-channel bytes from the device: data holds them, in order. */
#define HL_PAR_EVENT_DATA 0x10000001u
/* The status lines changed (and their first reading): four parameter
 * words, busy, paper out, selected, error, each 0 or 1. */
#define HL_PAR_EVENT_STATUS 0x40000020u
/* The port lacks a feature; raised once per open. One parameter word: the
 * code, HL_PAR_ERR_NO_STATUS (no status lines: polling stops, sending goes
 * on) or HL_PAR_ERR_OUTPUT_ONLY (no reverse channel). */
#define HL_PAR_EVENT_LIMIT 0x40000021u
/* The device went away (an adapter unplugged); polling stops. One
 * parameter word: HL_PAR_ERR_IO. */
#define HL_PAR_EVENT_LOST 0x40000022u

/* ---- Properties (HL_GetProperty / HL_SetProperty; value1 ignored) ------- */
#define HL_PAR_PROP_STATUS         0x100u  /* read: HL_PAR_LINE_ bits, read from the port now */
#define HL_PAR_PROP_SEND_TIMEOUT   0x101u  /* read, write: ms a send may take, 0 = no limit; at most 0x7FFFFFFF */
#define HL_PAR_PROP_POLL_INTERVAL  0x102u  /* read, write: ms between status readings, 1 to 65535 */
#define HL_PAR_PROP_BYTES_SENT     0x103u  /* read: bytes written since the port was opened */
#define HL_PAR_PROP_BYTES_RECEIVED 0x104u  /* read: reverse-channel bytes since the port was opened */
#define HL_PAR_PROP_DRIVER         0x105u  /* read: HL_PAR_DRIVER_ value of the open path */
#define HL_PAR_PROP_RECEIVE        0x1000u /* read: 1 receiving, 0 held; write 1: start receiving */

#define HL_PAR_DRIVER_OTHER        0u /* not a parallel port driver (a pipe, a pty, a file) */
#define HL_PAR_DRIVER_LINE_PRINTER 1u /* Linux /dev/lp* */
#define HL_PAR_DRIVER_PPDEV        2u /* Linux /dev/parport* */
#define HL_PAR_DRIVER_WINDOWS      3u /* a Windows LPT port */

/* ---- Capabilities (HL_GetCapability, id in value1) ---------------------- */
#define HL_PAR_CAP_STATUS    1u /* 1: the path reports status lines, 0: it does not */
#define HL_PAR_CAP_REVERSE   2u /* 1: reverse-channel data arrives, 0: output-only, 2: not known yet */
#define HL_PAR_CAP_CLAIM     3u /* 1: HL_Lock claims the port from other programs (ppdev) */
#define HL_PAR_CAP_RESET     4u /* 1: HL_ResetDevice pulses the printer's INIT line */
#define HL_PAR_CAP_MAX_EVENT 5u /* most bytes one data event carries */

/* ---- Result codes ------------------------------------------------------- */
/* Bad input (null or unterminated path, port number 0 without a path,
 * timings out of range, a send of 0 bytes) answers HL_ERR_INVALID_PARAMETER;
 * an unknown property or capability HL_ERR_NOT_SUPPORTED. */
#define HL_PAR_ERR_NO_PORT       HL_CONSTANT(HL_RESULT, 0x80540001u)
#define HL_PAR_ERR_ACCESS_DENIED HL_CONSTANT(HL_RESULT, 0x80540002u)
#define HL_PAR_ERR_BUSY          HL_CONSTANT(HL_RESULT, 0x80540003u)
#define HL_PAR_ERR_PAPER_OUT     HL_CONSTANT(HL_RESULT, 0x80540004u)
#define HL_PAR_ERR_OFFLINE       HL_CONSTANT(HL_RESULT, 0x80540005u)
#define HL_PAR_ERR_TIMEOUT       HL_CONSTANT(HL_RESULT, 0x80540006u)
#define HL_PAR_ERR_CANCELLED     HL_CONSTANT(HL_RESULT, 0x80540007u)
#define HL_PAR_ERR_NO_STATUS     HL_CONSTANT(HL_RESULT, 0x80540008u)
#define HL_PAR_ERR_OUTPUT_ONLY   HL_CONSTANT(HL_RESULT, 0x80540009u)
#define HL_PAR_ERR_NOT_CLAIMED   HL_CONSTANT(HL_RESULT, 0x8054000Au)
#define HL_PAR_ERR_NOT_A_PORT    HL_CONSTANT(HL_RESULT, 0x8054000Bu)
#define HL_PAR_ERR_IO            HL_CONSTANT(HL_RESULT, 0x8054000Cu)
#define HL_PAR_ERR_BAD_VALUE     HL_CONSTANT(HL_RESULT, 0x8054000Du)

/* The name of one of the module's result codes; null for any other. */
static inline const char* HL_ParallelResultName(HL_RESULT code)
{
    switch (code) {
    case HL_PAR_ERR_NO_PORT: return "HL_PAR_ERR_NO_PORT";
    case HL_PAR_ERR_ACCESS_DENIED: return "HL_PAR_ERR_ACCESS_DENIED";
    case HL_PAR_ERR_BUSY: return "HL_PAR_ERR_BUSY";
    case HL_PAR_ERR_PAPER_OUT: return "HL_PAR_ERR_PAPER_OUT";
    case HL_PAR_ERR_OFFLINE: return "HL_PAR_ERR_OFFLINE";
    case HL_PAR_ERR_TIMEOUT: return "HL_PAR_ERR_TIMEOUT";
    case HL_PAR_ERR_CANCELLED: return "HL_PAR_ERR_CANCELLED";
    case HL_PAR_ERR_NO_STATUS: return "HL_PAR_ERR_NO_STATUS";
    case HL_PAR_ERR_OUTPUT_ONLY: return "HL_PAR_ERR_OUTPUT_ONLY";
    case HL_PAR_ERR_NOT_CLAIMED: return "HL_PAR_ERR_NOT_CLAIMED";
    case HL_PAR_ERR_NOT_A_PORT: return "HL_PAR_ERR_NOT_A_PORT";
    case HL_PAR_ERR_IO: return "HL_PAR_ERR_IO";
    case HL_PAR_ERR_BAD_VALUE: return "HL_PAR_ERR_BAD_VALUE";
    default: return 0;
    }
}

/* The plain sentence for one of the module's result codes; null for any
 * other. */
static inline const char* HL_ParallelResultSentence(HL_RESULT code)
{
    switch (code) {
    case HL_PAR_ERR_NO_PORT: return "no parallel port exists under this path or number";
    case HL_PAR_ERR_ACCESS_DENIED:
        return "the system refuses access to the port; on Linux, the user needs to be in the lp group";
    case HL_PAR_ERR_BUSY: return "another program or connection is using the port";
    case HL_PAR_ERR_PAPER_OUT: return "the printer is out of paper";
    case HL_PAR_ERR_OFFLINE: return "the printer is off line or reports a fault";
    case HL_PAR_ERR_TIMEOUT: return "the printer did not take the bytes within the send timeout";
    case HL_PAR_ERR_CANCELLED: return "the send was cancelled";
    case HL_PAR_ERR_NO_STATUS: return "this path reports no printer status lines";
    case HL_PAR_ERR_OUTPUT_ONLY: return "this port sends no data back: it is output-only";
    case HL_PAR_ERR_NOT_CLAIMED: return "the port is not claimed: lock the connection first";
    case HL_PAR_ERR_NOT_A_PORT: return "this path is no parallel port and cannot do this";
    case HL_PAR_ERR_IO: return "the port failed or went away";
    case HL_PAR_ERR_BAD_VALUE: return "the property value is out of range";
    default: return 0;
    }
}

#endif /* HUBLANE_HL_PARALLEL_H */
