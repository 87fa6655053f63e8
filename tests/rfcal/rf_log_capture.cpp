/* RF calibration records as captured by the host log transport. */
#include "rf_log_capture.h"

#include "host_log.h"

// Reset discards earlier records, printing is turned off and capture keeps each new record.
void rf_log_capture_start()
{
    host_log::reset();
    host_log::print(false);
    host_log::capture(true);
}

// Reset also drops everything captured so far.
void rf_log_capture_stop()
{
    host_log::reset();
}

std::vector<RfLogRecord> rf_log_all()
{
    std::vector<RfLogRecord> out;
    for (const host_log::Record &r : host_log::records())
        out.push_back(RfLogRecord{r.info, r.level(), r.format, r.args});
    return out;
}

// Keeps records whose format string matches exactly, in capture order.
std::vector<RfLogRecord> rf_log_find(const std::string &fmt)
{
    std::vector<RfLogRecord> out;
    for (const RfLogRecord &r : rf_log_all())
        if (r.fmt == fmt)
            out.push_back(r);
    return out;
}
