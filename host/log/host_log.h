/*
 * Host log transport: log_buffer, log_direct and trace_binary of inc/platform/trace.h.
 *
 * On the host the format text's address is a real pointer, so each record is turned
 * into text at once: virtual time, module, level and the formatted message, buffers
 * ("%b") as hex. Records are printed (to stderr unless told otherwise; the environment
 * variable KIT_LOG=0 silences them), can be captured for a test to inspect, and can be
 * written as a binary log stream for logdecode.
 */
#ifndef HOST_LOG_H
#define HOST_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log_text.h"

namespace host_log {

struct Record {
    uint64_t time = 0;          /* virtual time, ns */
    uint32_t info = 0;          /* info word */
    bool direct = false;        /* from log_direct */
    std::string format;         /* the format text as sent (log_buffer) */
    const void *format_address = nullptr; /* where the device kept it */
    std::string module;         /* mesh tag ("MM_COMMON") or the trace module's name */
    std::string message;        /* formatted, without the mesh tag */
    std::vector<uint32_t> args; /* log_buffer arguments */
    std::vector<uint8_t> dump;  /* octets of the "%b" argument, if any */

    uint32_t type() const { return info >> 24; }
    uint32_t subtype() const { return (info >> 16) & 0xFFu; }
    uint32_t trace_module() const { return (info >> 8) & 0xFFu; }
    uint32_t level() const { return info & 0xFFu; }
    /* The line as printed. */
    std::string line() const;
};

/* Forgets captured records and pending buffers; capture off, printing as the
 * environment says, no node name. */
void reset();

void capture(bool on);
const std::vector<Record> &records();
void clear();
/* Captured records whose message contains text. */
size_t count(const std::string &text);
/* The last captured record whose message contains text, or NULL. */
const Record *find_last(const std::string &text);

void print(bool on);
void set_output(FILE *out);
/* Called with the format text of every log_buffer record, before anything else is done
 * with it and whether or not it is printed or captured (NULL: none). Cheap enough to
 * count records of a kind over a long run; reset() removes it. */
void set_tap(void (*tap)(const char *format));
/* Printed in front of every line (several nodes in one process). */
void set_node_name(const std::string &name);

/* Also writes every record to out as a binary log stream (platform/trace_stream.h), the
 * form logdecode reads, or stops with NULL. Each format text is announced in the stream
 * before its first use. The caller owns out (reset() stops writing to it). */
void stream(FILE *out);

/* format(): see log_text.h; the log reader renders records the same way. */

}  // namespace host_log

#endif
