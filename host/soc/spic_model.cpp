#include "spic_model.h"

#include <deque>
#include <map>

#include "nor_flash.h"
#include "sim_bus.h"

namespace spic_model {
namespace {

constexpr uint32_t CTRLR0 = 0x000, CTRLR1 = 0x004, SSIENR = 0x008, SR = 0x028, DR = 0x060,
                   DR_END = 0x0A0, AUTO_LENGTH = 0x11C;
constexpr size_t kFifo = 64;

struct Spic {
    std::map<uint32_t, uint32_t> regs;
    std::deque<uint8_t> tx;
    std::deque<uint8_t> rx;
    std::vector<Transfer> transfers;
    uint32_t overflows = 0;
};

Spic &spic()
{
    static Spic s;
    return s;
}

void push(uint8_t v)
{
    if (spic().tx.size() >= kFifo) {
        ++spic().overflows;
        return;
    }
    spic().tx.push_back(v);
}

void run_transfer()
{
    Spic &s = spic();
    std::vector<uint8_t> sent(s.tx.begin(), s.tx.end());
    s.tx.clear();
    if (sent.empty())
        return;
    bool receive = ((s.regs[CTRLR0] >> 8) & 3u) == 3u;
    uint32_t want = receive ? s.regs[CTRLR1] : 0;
    uint32_t dummy = s.regs[AUTO_LENGTH] & 0xFFFu;
    s.transfers.push_back({receive, sent, want, dummy});
    std::vector<uint8_t> in(dummy / 8 + want, 0xFF);
    nor_flash::transact(sent.data(), sent.size(), in.data(), in.size());
    for (size_t i = dummy / 8; i < in.size(); ++i) {
        if (s.rx.size() >= kFifo) {
            ++s.overflows;
            continue;
        }
        s.rx.push_back(in[i]);
    }
}

uint32_t read(uint32_t addr, unsigned width)
{
    Spic &s = spic();
    uint32_t off = addr - kBase;
    if (off >= DR && off < DR_END) {
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            uint8_t b = 0;
            if (!s.rx.empty()) {
                b = s.rx.front();
                s.rx.pop_front();
            }
            v |= static_cast<uint32_t>(b) << (8 * i);
        }
        return v;
    }
    if (off == SR) {
        uint32_t v = 0;
        if (s.tx.size() < kFifo)
            v |= 1u << 1; /* transmit FIFO not full */
        if (s.tx.empty())
            v |= 1u << 2; /* transmit FIFO empty */
        if (!s.rx.empty())
            v |= 1u << 3; /* receive FIFO not empty */
        return v;
    }
    return s.regs[off & ~3u] >> (8 * (off & 3u));
}

void write(uint32_t addr, unsigned width, uint32_t v)
{
    Spic &s = spic();
    uint32_t off = addr - kBase;
    if (off >= DR && off < DR_END) {
        for (unsigned i = 0; i < width; ++i)
            push(static_cast<uint8_t>(v >> (8 * i)));
        return;
    }
    if (off == SSIENR) {
        bool was = s.regs[SSIENR] & 1u;
        s.regs[SSIENR] = v & 1u;
        if (!was && (v & 1u))
            run_transfer();
        if (!(v & 1u)) {
            s.tx.clear();
            s.rx.clear();
        }
        return;
    }
    s.regs[off & ~3u] = v;
}

}  // namespace

void reset()
{
    spic() = Spic{};
    spic().regs[CTRLR0] = 0x000F0000u; /* auto mode uses the quad channels */
    spic().regs[AUTO_LENGTH] = 0x00030008u;
    spic().regs[0x118] = 3;
    sim_bus::map(kBase, 0x200, read, write);
}

const std::vector<Transfer> &transfers()
{
    return spic().transfers;
}

void clear_transfers()
{
    spic().transfers.clear();
}

uint32_t overflows()
{
    return spic().overflows;
}

uint32_t reg(uint32_t offset)
{
    return spic().regs[offset];
}

void set_reg(uint32_t offset, uint32_t value)
{
    spic().regs[offset] = value;
}

}  // namespace spic_model
