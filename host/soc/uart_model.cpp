#include "uart_model.h"

#include <algorithm>
#include <deque>
#include <map>

#include "cpu_nvic.h"
#include "host_rtos.h"
#include "platform/plt_reg.h"
#include "platform/zm740x_peripheral.h"
#include "sim_bus.h"

/* The firmware's handler, when the image has one. */
extern "C" void UART0_Handler(void) __attribute__((weak));

namespace uart_model {
namespace {

using host_rtos::Time;

constexpr uint32_t IER_ERBI = 1u << 0, IER_ETBEI = 1u << 1, IER_ELSI = 1u << 2;
constexpr uint32_t LCR_DLAB = 1u << 7;
constexpr uint8_t LSR_ERRORS = 0x1E;

struct Pending {
    Time at;
    uint8_t octet;
};

struct Uart {
    bool clock = false;
    uint32_t dll = 0, dlh = 0, ier = 0, fcr = 0, lcr = 0, mcr = 0, spr = 0, stsr = 0;
    std::deque<uint8_t> rx;
    std::deque<Pending> tx;       /* completion times */
    std::deque<Pending> incoming; /* arrival times */
    uint8_t lsr_errors = 0;
    Time wire_free = 0;
    Time last_rx = 0;
    std::vector<uint8_t> out;
    std::function<void(uint8_t)> sink;
    uint32_t lost = 0;
    uint32_t overruns = 0;
    size_t max_rx = 0;
    bool polling = false; /* the last access read the line status of a busy transmitter */
    std::map<uint8_t, int> pin_func;
    std::map<uint8_t, Pad> pads;
};

Uart &u()
{
    static Uart s;
    return s;
}

void clear_registers()
{
    Uart &s = u();
    s.dll = s.dlh = s.ier = s.fcr = s.lcr = s.mcr = s.spr = s.stsr = 0;
    s.rx.clear();
    s.tx.clear();
    s.lsr_errors = 0;
}

unsigned ones(uint32_t v)
{
    unsigned n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

Time char_time()
{
    double b = baud();
    if (b <= 0.0)
        return host_rtos::sec(1);
    return static_cast<Time>(1e10 / b + 0.5);
}

bool rx_routed()
{
    for (const auto &pf : u().pin_func) {
        if (pf.second != static_cast<int>(UART0_RX))
            continue;
        auto it = u().pads.find(pf.first);
        if (it != u().pads.end() && it->second.mode == PAD_PINMUX_MODE && it->second.power == PAD_IS_PWRON)
            return true;
    }
    return false;
}

size_t trigger_level()
{
    static const size_t levels[4] = {1, 4, 8, 14};
    return levels[(u().fcr >> 6) & 3u];
}

/* Moves time-based state up to now: arrivals into the receive FIFO, finished octets out
 * of the transmitter. */
void catch_up()
{
    Uart &s = u();
    Time now = host_rtos::now();
    while (!s.incoming.empty() && s.incoming.front().at <= now) {
        Pending p = s.incoming.front();
        s.incoming.pop_front();
        if (!receiving() || s.dll + s.dlh == 0) {
            ++s.lost;
            continue;
        }
        s.last_rx = p.at;
        if (s.rx.size() >= kFifoDepth) {
            s.lsr_errors |= UART_FLAG_RX_OVERRUN;
            ++s.overruns;
            ++s.lost;
            continue;
        }
        s.rx.push_back(p.octet);
        s.max_rx = std::max(s.max_rx, s.rx.size());
    }
    while (!s.tx.empty() && s.tx.front().at <= now) {
        uint8_t octet = s.tx.front().octet;
        s.tx.pop_front();
        s.out.push_back(octet);
        if (s.sink)
            s.sink(octet);
    }
}

/* Every octet written has started shifting out. */
bool thr_empty()
{
    const Uart &s = u();
    return s.tx.empty() || s.tx.back().at - char_time() <= host_rtos::now();
}

uint32_t lsr()
{
    const Uart &s = u();
    uint32_t v = s.lsr_errors;
    if (!s.rx.empty())
        v |= UART_FLAG_RX_DATA_RDY;
    if (thr_empty())
        v |= UART_FLAG_THR_EMPTY;
    if (s.tx.empty())
        v |= UART_FLAG_THR_TSR_EMPTY;
    if (s.lsr_errors)
        v |= UART_FLAG_RX_FIFO_ERR;
    return v;
}

uint32_t int_id()
{
    const Uart &s = u();
    if ((s.ier & IER_ELSI) && (s.lsr_errors & LSR_ERRORS))
        return UART_INT_ID_LINE_STATUS;
    if (s.ier & IER_ERBI) {
        if (s.rx.size() >= trigger_level())
            return UART_INT_ID_RX_LEVEL_REACH;
        if (!s.rx.empty() && host_rtos::now() - s.last_rx >= 4 * char_time())
            return UART_INT_ID_RX_TMEOUT;
    }
    if ((s.ier & IER_ETBEI) && thr_empty())
        return UART_INT_ID_TX_EMPTY;
    return UART_INT_PENDING_NONE;
}

void update();

void schedule(Time at)
{
    host_rtos::schedule_at(std::max(at, host_rtos::now()), [] { update(); });
}

/* New state: deliver the interrupt, and look again when a receive timeout is due. */
void update()
{
    catch_up();
    cpu_nvic::deliver();
    Uart &s = u();
    if (!s.rx.empty() && s.rx.size() < trigger_level())
        schedule(s.last_rx + 4 * char_time());
}

/* Polling the line status again while the transmitter is busy: the CPU spins until the
 * next change, and interrupts run meanwhile. (A single read, as in a receive loop, takes
 * no time.) */
void busy_wait_step()
{
    Uart &s = u();
    if (thr_empty()) {
        s.polling = false;
        return;
    }
    if (!s.polling) {
        s.polling = true;
        return;
    }
    Time next = s.tx.back().at - char_time();
    if (!s.incoming.empty())
        next = std::min(next, s.incoming.front().at);
    Time now = host_rtos::now();
    if (next > now)
        host_rtos::advance(next - now);
    update();
}

uint32_t read(uint32_t addr, unsigned)
{
    Uart &s = u();
    if (!s.clock)
        return 0;
    uint32_t off = addr - kBase;
    if (off == UART_LSR_OFFSET)
        busy_wait_step();
    else
        s.polling = false;
    catch_up();
    switch (off) {
    case UART_DLL_OFFSET:
        return (s.lcr & LCR_DLAB) ? s.dll : 0;
    case UART_DLH_OFFSET:
        return (s.lcr & LCR_DLAB) ? s.dlh : s.ier;
    case UART_INTID_OFFSET:
        return int_id() | ((s.fcr & 1u) ? 0xC0u : 0u);
    case UART_LCR_OFFSET:
        return s.lcr;
    case 0x10:
        return s.mcr;
    case UART_LSR_OFFSET: {
        uint32_t v = lsr();
        s.lsr_errors = 0; /* reading the line status clears its error flags */
        return v;
    }
    case UART_SPR_OFFSET:
        return s.spr;
    case UART_STSR_OFFSET:
        return s.stsr;
    case UART_RB_THR_OFFSET: {
        if (s.rx.empty())
            return 0;
        uint8_t v = s.rx.front();
        s.rx.pop_front();
        s.last_rx = host_rtos::now();
        return v;
    }
    default:
        return 0;
    }
}

void write(uint32_t addr, unsigned, uint32_t v)
{
    Uart &s = u();
    if (!s.clock)
        return;
    s.polling = false;
    catch_up();
    switch (addr - kBase) {
    case UART_DLL_OFFSET:
        if (s.lcr & LCR_DLAB)
            s.dll = v & 0xFFu;
        break;
    case UART_DLH_OFFSET:
        if (s.lcr & LCR_DLAB)
            s.dlh = v & 0xFFu;
        else
            s.ier = v & 0x0Fu;
        break;
    case UART_FCR_OFFSET:
        s.fcr = v & 0xFFu;
        if (v & 2u)
            s.rx.clear();
        if (v & 4u)
            s.tx.clear();
        break;
    case UART_LCR_OFFSET:
        s.lcr = v & 0xFFu;
        break;
    case 0x10:
        s.mcr = v;
        break;
    case UART_SPR_OFFSET:
        s.spr = v;
        break;
    case UART_STSR_OFFSET:
        s.stsr = v;
        break;
    case UART_RB_THR_OFFSET: {
        Time start = host_rtos::now();
        if (!s.tx.empty())
            start = std::max(start, s.tx.back().at);
        Time done = start + char_time();
        s.tx.push_back({done, static_cast<uint8_t>(v)});
        schedule(done);
        break;
    }
    default:
        break;
    }
    cpu_nvic::deliver();
}

}  // namespace

void reset()
{
    u() = Uart{};
    sim_bus::map(kBase, 0x40, read, write);
    cpu_nvic::set_line(kIrq, [] {
        catch_up();
        return u().clock && int_id() != UART_INT_PENDING_NONE;
    });
    cpu_nvic::set_vector(kIrq, UART0_Handler);
}

void feed(const uint8_t *data, size_t len)
{
    Uart &s = u();
    Time t = std::max(s.wire_free, host_rtos::now());
    Time ct = char_time();
    for (size_t i = 0; i < len; ++i) {
        t += ct;
        s.incoming.push_back({t, data[i]});
        schedule(t);
    }
    s.wire_free = t;
}

void feed(const std::string &text)
{
    feed(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::vector<uint8_t> take_output()
{
    catch_up();
    std::vector<uint8_t> out;
    out.swap(u().out);
    return out;
}

void set_tx_sink(std::function<void(uint8_t)> sink)
{
    u().sink = std::move(sink);
}

void drain()
{
    for (int guard = 0; guard < 1000000; ++guard) {
        Uart &s = u();
        Time end = host_rtos::now();
        if (!s.incoming.empty())
            end = std::max(end, s.incoming.back().at);
        if (!s.tx.empty())
            end = std::max(end, s.tx.back().at);
        if (end == host_rtos::now() && s.incoming.empty() && s.tx.empty()) {
            host_rtos::run_ready();
            if (u().incoming.empty() && u().tx.empty())
                return;
            continue;
        }
        host_rtos::run_until(end);
        update();
    }
}

double baud()
{
    const Uart &s = u();
    uint32_t div = s.dll | (s.dlh << 8);
    uint32_t ovsr = (s.stsr >> 4) & 0xFu;
    uint32_t adj = (s.spr >> 16) & 0x7FFu;
    if (div == 0)
        return 0.0;
    return 40e6 / (div * (ovsr + 5 + ones(adj) / 11.0));
}

uint64_t char_time_ns()
{
    return char_time();
}

bool receiving()
{
    return u().clock && rx_routed();
}

bool clock_on()
{
    return u().clock;
}

uint32_t lost()
{
    return u().lost;
}

uint32_t overruns()
{
    return u().overruns;
}

size_t rx_level()
{
    return u().rx.size();
}

size_t max_rx_level()
{
    return u().max_rx;
}

uint32_t reg(uint32_t offset)
{
    const Uart &s = u();
    switch (offset) {
    case UART_DLL_OFFSET:
        return s.dll;
    case UART_DLH_OFFSET:
        return s.dlh;
    case UART_FCR_OFFSET:
        return s.fcr;
    case UART_LCR_OFFSET:
        return s.lcr;
    case UART_SPR_OFFSET:
        return s.spr;
    case UART_STSR_OFFSET:
        return s.stsr;
    default:
        return 0;
    }
}

uint32_t interrupt_enables()
{
    return u().ier;
}

int pin_function(uint8_t pin)
{
    auto it = u().pin_func.find(pin);
    return it == u().pin_func.end() ? -1 : it->second;
}

Pad pad(uint8_t pin)
{
    auto it = u().pads.find(pin);
    return it == u().pads.end() ? Pad{} : it->second;
}

/* ---- driver side ---- */

void set_clock(bool on)
{
    if (!on) {
        clear_registers(); /* the peripheral is held in reset */
        u().clock = false;
        return;
    }
    u().clock = true;
}

void set_pin(uint8_t pin, int func)
{
    u().pin_func[pin] = func;
}

void set_pad(uint8_t pin, const Pad &p)
{
    u().pads[pin] = p;
}

}  // namespace uart_model
