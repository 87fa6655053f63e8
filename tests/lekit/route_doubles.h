/*
 * Test doubles of the extension modules lekit's dispatcher routes to but that are not
 * part of this test build (extended advertising and scanning, credit-based channels,
 * software reset and disconnection completion). Each records its calls and returns
 * what the test asks for.
 */
#ifndef LEKIT_TEST_ROUTE_DOUBLES_H
#define LEKIT_TEST_ROUTE_DOUBLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "bluetooth/gap/btif.h"

namespace route_doubles {

struct Call {
    std::string handler;
    uint16_t command;             /* command of the message seen, 0 when none passed */
    const void *arg;              /* pointer the handler received */
    uint16_t value;               /* sw reset: cause; disconnection: link_id */
    size_t client_handled_before; /* stack client handling count at the time of the call */
};

extern std::vector<Call> calls;
extern bool credit_based_result;
extern bool ext_adv_result;
extern bool ext_scan_result;

void reset();

}  // namespace route_doubles

#endif
