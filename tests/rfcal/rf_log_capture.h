/* Log records of the RF calibration as the tests see them. */
#ifndef RF_LOG_CAPTURE_H
#define RF_LOG_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

struct RfLogRecord {
    uint32_t info;
    uint32_t level;
    std::string fmt;
    std::vector<uint32_t> args;
};

/* Starts (or restarts) capturing, forgetting earlier records. */
void rf_log_capture_start();
void rf_log_capture_stop();
std::vector<RfLogRecord> rf_log_all();
std::vector<RfLogRecord> rf_log_find(const std::string &fmt);

#endif
