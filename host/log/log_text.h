/*
 * Rendering of device log records as text, shared by the host log transport (which
 * prints records as they are made) and the log reader logdecode (which prints them from a
 * recorded stream), so that both give the same line for the same record.
 */
#ifndef HOST_LOG_TEXT_H
#define HOST_LOG_TEXT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host_log {

/* Finds the text of a "%s" argument (a 32-bit address); false when it is unknown. */
using string_lookup = std::function<bool(uint32_t address, std::string &text)>;

/* Formats a device format text with 32-bit arguments the way the log reader does: every
 * argument is one 32-bit word; "%s" shows the address unless `strings` knows the text;
 * "%b" shows the octets of `dump` as hex. */
std::string format(const std::string &fmt, const std::vector<uint32_t> &args,
                   const std::vector<uint8_t> *dump = nullptr);
std::string format(const std::string &fmt, const std::vector<uint32_t> &args,
                   const std::vector<uint8_t> *dump, const string_lookup &strings);

/* Indexes of the arguments that "%b" conversions of fmt take, in order. */
std::vector<size_t> buffer_arguments(const std::string &fmt);

/* Splits a mesh format text "!**MM_X message" into tag and message; a text without the
 * mesh prefix has no tag and is all message. */
void split_tag(const std::string &text, std::string &tag, std::string &message);

/* Name of a trace module of the info word ("APP", "GAP"), or NULL. */
const char *trace_module_name(uint32_t module);

/* The module a record shows: its mesh tag, else the trace module's name, else
 * "MODULE_<n>" (records of log_direct show "DIRECT" for an unnamed module). */
std::string record_module(const std::string &tag, uint32_t info, bool direct);

/* Letter of a level: E, W, I, T, or ? */
char level_letter(uint32_t level);

/* Octets as lower-case hex pairs separated by spaces. */
std::string hex(const std::vector<uint8_t> &b);

/* One printed line: "[seconds.micros] " + node and a space (when named) + module, then
 * "/" and the level letter for records that are not mesh records (whose level is always
 * the error level and says nothing), a space and the message. */
std::string line(uint64_t time_us, const std::string &node, const std::string &module, bool mesh,
                 uint32_t level, const std::string &message);

}  // namespace host_log

#endif
