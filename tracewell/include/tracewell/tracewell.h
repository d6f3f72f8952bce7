/*
 * Tracewell, the trace-log library that Hublane loads from its own
 * directory ("Tracewell.dll", "Tracewell.so") to store its trace lines.
 *
 * It exports the four entries of <hublane/tracelog.h> and nothing else.
 * Every line becomes one record of a CSV file (RFC 4180, UTF-8 without a
 * byte order mark, records ending in CR LF):
 *
 *     timestamp,pid,tid,category,<fields of the line>
 *
 * with the UTC time "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (taken when the record
 * goes to the file, microseconds after the call, so the times never fall
 * within a file) and the decimal ids of the process and of the calling
 * thread. A line that TWLog_Log receives is already one CSV record; it is
 * converted to UTF-8 and written after the category unchanged. A line
 * that is not a well-formed CSV record (an unbalanced quote, a line break
 * outside quotes) is written as one quoted field instead, so that the file
 * stays readable. Unpaired UTF-16 surrogates become U+FFFD.
 *
 * Configuration, read from the environment by TWLog_Initialize:
 *   TRACEWELL_DIR        the directory of the files; unset or empty: the
 *                        user's temporary directory. It must exist.
 *                        "off" switches tracing off: TWLog_Initialize
 *                        answers TRACEWELL_OFF and nothing is written.
 *   TRACEWELL_MAX_BYTES  the size, in bytes, at which the file is rotated
 *                        (decimal, at least 1; default 16777216).
 *   TRACEWELL_FILES      how many rotated files are kept (decimal, 0 to
 *                        1000; default 5; 0 keeps none).
 *   TRACEWELL_KEEP_BYTES the total size, in bytes, of the trace files of
 *                        processes that have ended that the directory
 *                        keeps (decimal; default 268435456, 256 MiB; 0
 *                        keeps none). At every start, once its own file is
 *                        open, Tracewell deletes such files, oldest first,
 *                        until the rest fit. It deletes only files named
 *                        as below whose first record is a Tracewell start
 *                        or rotation record, and never a file of a process
 *                        that still runs (the pid in the name).
 * The file is "<process name>-<pid>.csv"; rotation renames it to
 * "<process name>-<pid>.1.csv", ".1" to ".2" and so on. A record never
 * straddles two files, and a file grows past the size only when a single
 * record is larger than the size by itself.
 *
 * Tracewell's own records carry the category "TRACEWELL" and the first
 * field "#", then a key and a value:
 *   #,start,<version>   first record of every start;
 *   #,rotated,<n>       first record of a file begun by the n-th rotation;
 *   #,dropped,<count>   last record, written by TWLog_Terminate: how many
 *                       lines could not be written since the start.
 *
 * Entries and their results:
 *   TWLog_Initialize()  reads the configuration, opens (or appends to) the
 *       file and writes the start record. TRACEWELL_OK when ready, also
 *       when started already; otherwise one of the errors below, and
 *       nothing is written (tracing stays off).
 *   TWLog_Terminate()   writes the dropped record and closes the file.
 *       Safe without a start, and twice. It never waits for a thread of
 *       its own (there is none); a write in progress on another thread is
 *       awaited for at most a second.
 *   TWLog_Log(category, text)  writes one record. It returns once the
 *       record has been handed to the operating system (a write call has
 *       returned), so the line survives a crash of the process right
 *       after. Callers on many threads at once are served together: one
 *       of them writes the records that the others queued meanwhile, in
 *       one call, while the others wait for it (briefly awake, then
 *       asleep). Records of one thread keep their order; records never
 *       interleave. TRACEWELL_ERR_WRITE when the line could not be written
 *       (it is counted as dropped); TRACEWELL_ERR_NOT_STARTED before the
 *       start or after the terminate.
 *   TWLog_LogData(category, text, data, length)  writes a record of a
 *       text and a block of bytes, as the fields
 *           #data,<text>,<bytes>
 *       after the category: the text as one CSV field (quoted when it
 *       needs to be), the bytes as lowercase hexadecimal pairs separated
 *       by single spaces ("41 0d ff"), an empty field for a length of 0
 *       and "NULL" for null data. Results as TWLog_Log.
 * A null category or text counts as empty text. No entry throws.
 */
#ifndef TRACEWELL_TRACEWELL_H
#define TRACEWELL_TRACEWELL_H

#include <hublane/tracelog.h>

#define TRACEWELL_OK ((uint32_t)0u)
/* TWLog_Log or TWLog_LogData outside a start. */
#define TRACEWELL_ERR_NOT_STARTED ((uint32_t)1u)
/* An environment variable holds no valid value. */
#define TRACEWELL_ERR_CONFIG ((uint32_t)2u)
/* The file cannot be opened: a missing or unwritable directory, a path
 * that is too long. */
#define TRACEWELL_ERR_OPEN ((uint32_t)3u)
/* A write failed (for instance a full disk); the line is dropped. */
#define TRACEWELL_ERR_WRITE ((uint32_t)4u)
/* Memory ran out; the line is dropped. */
#define TRACEWELL_ERR_MEMORY ((uint32_t)5u)
/* Tracing is switched off (TRACEWELL_DIR=off); nothing is written. */
#define TRACEWELL_OFF ((uint32_t)6u)

#endif /* TRACEWELL_TRACEWELL_H */
