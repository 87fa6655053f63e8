// logdecode's command line: the firmware ELF, the stream (a file, standard input, or a
// serial device or pseudo-terminal, set to raw mode at the given speed), readable lines
// on standard output and reports on standard error.
//
// Exit status: 0 when every octet of the stream decoded into records; 1 when something
// was reported (skipped octets, a cut record, unknown or damaged records, missing
// records); 2 for a usage error or an input that cannot be read.
#pragma once

#include <cstdio>
#include <string>

#include "log_decoder.h"

namespace logdecode
{

enum exit_status_t
{
    LOGDECODE_OK = 0,
    LOGDECODE_REPORTED = 1,
    LOGDECODE_USAGE = 2,
};

// Decodes everything readable from `fd` until its end (or an interruption), writing
// lines to `lines` and reports to `reports`. Returns false on a read error.
bool decode_fd(decoder_t &d, int fd, FILE *lines, FILE *reports);

int logdecode_main(int argc, char *const argv[]);

} // namespace logdecode
