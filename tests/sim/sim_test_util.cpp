#include "sim_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace sim_test {

sim_send_t message(uint8_t node, uint8_t seq)
{
    sim_send_t m;
    std::memset(&m, 0, sizeof(m));
    const uint8_t data[] = {0x07, 0xFF, 0xFF, 0xFF, node, seq, 'T', 'S'};
    std::memcpy(m.adv_data, data, sizeof(data));
    m.adv_len = sizeof(data);
    m.type = 2; /* ADV */
    m.cb_data = seq;
    return m;
}

Scenario line_scenario(uint64_t seed, uint32_t nodes, uint32_t range, double loss,
                       uint32_t period_ms)
{
    Scenario s;
    sim::RunnerOptions o;
    o.nodes = nodes;
    o.seed = seed;
    s.runner = std::make_unique<sim::Runner>(o);
    if (!s.runner->ok())
        return s;
    for (uint32_t a = 0; a < nodes; ++a)
        for (uint32_t b = a + 1; b < nodes && b - a <= range; ++b)
            s.runner->medium().connect(a, b, static_cast<int8_t>(-40 - 10 * int(b - a)), loss);
    std::mt19937_64 rng(seed);
    for (uint32_t i = 0; i < nodes; ++i)
        s.runner->traffic(i, period_ms, 10 + static_cast<uint32_t>(rng() % period_ms),
                          message(static_cast<uint8_t>(i), 0));
    return s;
}

std::string temp_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/simtest-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "/tmp";
    return buf.data();
}

void remove_dir(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have_tshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

}  // namespace sim_test
