/*
 * Log records of the RF calibration: formatted records of the application trace module
 * through the chip's log transport.
 */
#ifndef RF_LOG_H
#define RF_LOG_H

#include "platform/trace.h"

#define RF_LOG(level, fmt, ...)                                                                    \
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, level, fmt, ##__VA_ARGS__)

#define RF_LOG_ERROR(fmt, ...) RF_LOG(LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define RF_LOG_WARN(fmt, ...)  RF_LOG(LEVEL_WARN, fmt, ##__VA_ARGS__)
#define RF_LOG_INFO(fmt, ...)  RF_LOG(LEVEL_INFO, fmt, ##__VA_ARGS__)

#endif /* RF_LOG_H */
