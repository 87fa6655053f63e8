#include "radio_model.h"

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "os/os_sched.h"
#include "rf_platform.h"

namespace radio_model {
namespace {

constexpr uint8_t kModemPage = 1;
constexpr unsigned kPages = 4;
constexpr unsigned kModemWords = 128;
constexpr unsigned kAonRegs = 0x400;

constexpr uint8_t kWordCtrl = 0;
constexpr uint8_t kWordEstCfg = 28;
constexpr uint8_t kWordAccI = 58;
constexpr uint8_t kWordAccQ = 59;
constexpr uint8_t kWordStatus = 60;

constexpr uint16_t kAonXiLo = 0x14D, kAonXiHi = 0x14E, kAonXoLo = 0x150, kAonXoHi = 0x151;
constexpr uint16_t kAonTrimCtrl = 0x149;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadPerKhz = 6.0 * kPi / 1000.0;

constexpr unsigned kBleChannels = 40;

struct Model {
    Config cfg;
    std::mt19937 rng{1};
    std::normal_distribution<double> noise{0.0, 1.0};

    uint8_t aon[kAonRegs] = {};
    uint16_t modem[kPages][kModemWords] = {};
    std::vector<Event> log;

    uint64_t now = 0;
    bool gated = true;
    bool rx_active = false;
    uint8_t rx_channel = 0;
    unsigned rx_tests = 0;

    bool running = false;
    uint64_t next_due = 0;
    unsigned readings = 0;
    uint8_t counter = 0;

    std::map<unsigned, double> overrides;
    std::set<unsigned> dropped;
    unsigned fail_countdown = 0; /* 0: no fault armed */
    uint32_t system_calls = 0;
};

Model &m()
{
    static Model model;
    return model;
}

void record(Op op, uint16_t reg = 0, uint8_t page = 0, uint16_t mask = 0, uint16_t value = 0,
            bool ok = true)
{
    Event e;
    e.op = op;
    e.reg = reg;
    e.page = page;
    e.mask = mask;
    e.value = value;
    e.ok = ok;
    m().log.push_back(e);
}

uint8_t code_of(uint16_t lo, uint16_t hi)
{
    return static_cast<uint8_t>((m().aon[lo] >> 1) | ((m().aon[hi] & 1u) << 7));
}

double effective_code()
{
    Model &s = m();
    if ((s.aon[kAonTrimCtrl] & 0x01) == 0)
        return s.cfg.power_on_code;
    return (code_of(kAonXiLo, kAonXiHi) + code_of(kAonXoLo, kAonXoHi)) / 2.0;
}

bool reference_heard()
{
    Model &s = m();
    return s.cfg.reference_channel < 0 || s.cfg.reference_channel == s.rx_channel;
}

void produce_reading()
{
    Model &s = m();
    unsigned measurement = s.rx_tests - 1;
    if (s.dropped.count(measurement))
        return;
    double offset;
    auto ov = s.overrides.find(measurement);
    if (ov != s.overrides.end()) {
        offset = ov->second;
    } else {
        offset = s.cfg.offset(effective_code());
        if (s.cfg.noise_khz > 0)
            offset += s.cfg.noise_khz * s.noise(s.rng);
    }
    double phase = offset * kRadPerKhz;
    auto i = static_cast<int16_t>(std::lround(s.cfg.amplitude * std::cos(phase)));
    auto q = static_cast<int16_t>(std::lround(s.cfg.amplitude * std::sin(phase)));
    s.counter = static_cast<uint8_t>((s.counter + 1) & 0x0F);
    s.modem[kModemPage][kWordAccI] = static_cast<uint16_t>(i);
    s.modem[kModemPage][kWordAccQ] = static_cast<uint16_t>(q);
    s.modem[kModemPage][kWordStatus] = static_cast<uint16_t>(0x10 | s.counter);
    ++s.readings;
}

/* Re-evaluates whether the estimator runs after any change of its conditions. */
void update_estimator()
{
    Model &s = m();
    bool run = (s.modem[kModemPage][kWordEstCfg] & 0x01) && s.modem[kModemPage][kWordCtrl] == 0 &&
               !s.gated && s.rx_active && reference_heard();
    if (run && !s.running)
        s.next_due = s.now + s.cfg.reading_period_ms;
    s.running = run;
}

void clear_estimator()
{
    Model &s = m();
    s.counter = 0;
    s.modem[kModemPage][kWordAccI] = 0;
    s.modem[kModemPage][kWordAccQ] = 0;
    s.modem[kModemPage][kWordStatus] = 0;
}

void advance(uint32_t ms)
{
    Model &s = m();
    uint64_t end = s.now + ms;
    while (s.running && s.next_due <= end) {
        s.now = s.next_due;
        produce_reading();
        s.next_due += s.cfg.reading_period_ms;
    }
    s.now = end;
}

bool modem_fault()
{
    Model &s = m();
    if (s.fail_countdown == 0)
        return false;
    return --s.fail_countdown == 0;
}

void model_delay_ms(uint32_t ms)
{
    record(Op::DelayMs, 0, 0, 0, static_cast<uint16_t>(ms));
    advance(ms);
    os_delay(ms); /* the platform's busy wait also moves the RTOS's virtual clock */
}

void model_gated_off()
{
    record(Op::GateOff);
    m().gated = false;
    update_estimator();
}

void model_gated_on()
{
    record(Op::GateOn);
    m().gated = true;
    update_estimator();
}

}  // namespace

OffsetFn linear_crystal(double optimum, double slope_khz_per_code)
{
    return [=](double code) { return slope_khz_per_code * (optimum - code); };
}

void reset(const Config &config)
{
    Model &s = m();
    s = Model();
    s.cfg = config;
    s.rng.seed(config.seed);
    s.noise.reset();
    /* Power-on values of the registers the calibration touches. */
    s.aon[0x26] = 0x0C;
    s.aon[0x140] = 0x01;
    s.aon[0x148] = 0x05;
    s.aon[kAonTrimCtrl] = 0x02;
    s.aon[kAonXiLo] = static_cast<uint8_t>(config.power_on_code << 1) | 0x01;
    s.aon[kAonXiHi] = static_cast<uint8_t>(0x80 | (config.power_on_code >> 7));
    s.aon[kAonXoLo] = static_cast<uint8_t>(config.power_on_code << 1);
    s.aon[kAonXoHi] = static_cast<uint8_t>(config.power_on_code >> 7);
    s.modem[kModemPage][kWordCtrl] = 0x0001;
    s.modem[kModemPage][23] = 0x0100;
    platform_delay_ms = model_delay_ms;
    phy_auto_gated_off = model_gated_off;
    phy_auto_gated_on = model_gated_on;
}

void override_offset(unsigned measurement, double offset_khz)
{
    m().overrides[measurement] = offset_khz;
}

void drop_readings(unsigned measurement)
{
    m().dropped.insert(measurement);
}

void fail_modem_access(unsigned nth)
{
    m().fail_countdown = nth;
}

const std::vector<Event> &events()
{
    return m().log;
}

void clear_events()
{
    m().log.clear();
}

uint8_t aon(uint16_t reg)
{
    return m().aon[reg % kAonRegs];
}

void set_aon(uint16_t reg, uint8_t value)
{
    m().aon[reg % kAonRegs] = value;
}

uint16_t modem(uint8_t page, uint8_t reg)
{
    return m().modem[page % kPages][reg % kModemWords];
}

uint64_t now_ms()
{
    return m().now;
}

unsigned receiver_tests()
{
    return m().rx_tests;
}

unsigned readings_produced()
{
    return m().readings;
}

uint8_t crystal_code(unsigned which)
{
    return which == 0 ? code_of(kAonXiLo, kAonXiHi) : code_of(kAonXoLo, kAonXoHi);
}

double true_offset_khz()
{
    return m().cfg.offset(effective_code());
}

bool phy_gated()
{
    return m().gated;
}

}  // namespace radio_model

using radio_model::Op;
using radio_model::m;

extern "C" {

void (*platform_delay_ms)(uint32_t ms) = radio_model::model_delay_ms;
void (*phy_auto_gated_off)(void) = radio_model::model_gated_off;
void (*phy_auto_gated_on)(void) = radio_model::model_gated_on;

void btaon_fast_update(uint16_t reg, uint8_t mask, uint8_t value)
{
    radio_model::record(Op::AonUpdate, reg, 0, mask, value);
    uint8_t &r = m().aon[reg % radio_model::kAonRegs];
    r = static_cast<uint8_t>((r & ~mask) | (value & mask));
}

uint8_t btaon_fast_read_safe(uint16_t reg)
{
    uint8_t v = m().aon[reg % radio_model::kAonRegs];
    radio_model::record(Op::AonRead, reg, 0, 0, v);
    return v;
}

void btaon_fast_write_safe(uint16_t reg, uint8_t value)
{
    radio_model::record(Op::AonWrite, reg, 0, 0, value);
    m().aon[reg % radio_model::kAonRegs] = value;
}

bool vtx_read_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t *value)
{
    if (radio_model::modem_fault() || page >= radio_model::kPages ||
        reg >= radio_model::kModemWords) {
        radio_model::record(Op::ModemRead, reg, page, 0, 0, false);
        return false;
    }
    uint16_t v = m().modem[page][reg];
    radio_model::record(Op::ModemRead, reg, page, 0, v);
    *value = v;
    return true;
}

bool vtx_write_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t value)
{
    if (radio_model::modem_fault() || page >= radio_model::kPages ||
        reg >= radio_model::kModemWords) {
        radio_model::record(Op::ModemWrite, reg, page, 0, value, false);
        return false;
    }
    radio_model::record(Op::ModemWrite, reg, page, 0, value);
    m().modem[page][reg] = value;
    if (page == radio_model::kModemPage && reg == radio_model::kWordCtrl && value == 3)
        radio_model::clear_estimator();
    radio_model::update_estimator();
    return true;
}

void hci_handle_le_receiver_test(T_HCI_CMD *command)
{
    radio_model::record(Op::RxTest, command->opcode, command->param_len, 0,
                        command->param_len ? command->param[0] : 0);
    if (command->opcode != HCI_LE_RECEIVER_TEST || command->param_len < 1 ||
        command->param[0] >= radio_model::kBleChannels)
        return;
    m().rx_active = true;
    m().rx_channel = command->param[0];
    ++m().rx_tests;
    m().running = false; /* a new test restarts the estimator's timing */
    radio_model::update_estimator();
}

uint32_t SystemCall(uint32_t id, uintptr_t *params)
{
    radio_model::record(Op::SystemCall, static_cast<uint16_t>(id), 0, 0,
                        params ? static_cast<uint16_t>(params[0]) : 0);
    if (id != 2 || !params)
        return 0xFFFFFFFFu;
    /* The model only counts the calls and reports the count in the scratch word. */
    auto *scratch = reinterpret_cast<uint32_t *>(params[1]);
    ++m().system_calls;
    if (scratch)
        *scratch = m().system_calls;
    return 0;
}

}  // extern "C"
