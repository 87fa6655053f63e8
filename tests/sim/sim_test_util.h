/* Shared helpers of the simulator tests. */
#ifndef SIM_TEST_UTIL_H
#define SIM_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>

#include "runner.h"

namespace sim_test {

constexpr sim::Time MS = 1000000u;

/* Air time of a legacy advertising PDU with data_len octets of advertising data. */
constexpr sim::Time air_ns(size_t data_len) { return (1 + 4 + 2 + 6 + data_len + 3) * 8000u; }

/* Manufacturer-specific data (company 0xFFFF) carrying the sender and a sequence
 * number: 07 FF FF FF <node> <seq> 'T' 'S'. */
sim_send_t message(uint8_t node, uint8_t seq);

struct Scenario {
    std::unique_ptr<sim::Runner> runner;
};

/* `nodes` nodes in a line, each hearing the nodes at most `range` steps away with the
 * given loss; each sends one message every period_ms from an offset drawn from the
 * seed. */
Scenario line_scenario(uint64_t seed, uint32_t nodes, uint32_t range, double loss,
                       uint32_t period_ms);

std::string temp_dir();
void remove_dir(const std::string &dir);

/* Runs a shell command and returns its standard output ("" when it cannot start). */
std::string command_output(const std::string &cmd);
/* True when tshark is on the PATH. */
bool have_tshark();

}  // namespace sim_test

#endif
