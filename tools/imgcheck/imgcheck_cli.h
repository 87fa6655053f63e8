// imgcheck's command line: options, loading of the keys it names, the checks, and the
// exit status (0 when every check holds, 1 when one fails, 2 for a usage error or an
// input that cannot be read).
#pragma once

namespace imgcheck
{

enum exit_status_t
{
    IMGCHECK_OK = 0,
    IMGCHECK_CHECK_FAILED = 1,
    IMGCHECK_USAGE = 2,
};

int imgcheck_main(int argc, const char *const argv[]);

} // namespace imgcheck
