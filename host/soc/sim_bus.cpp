#include "sim_bus.h"

#include <cstring>
#include <unordered_map>

#include "platform/plt_reg.h"

namespace sim_bus {
namespace {

struct Mapping {
    uint32_t base;
    uint32_t size;
    ReadFn read;
    WriteFn write;
};

struct Bus {
    std::unordered_map<uint32_t, uint8_t> ram;
    std::vector<Mapping> maps;
    std::vector<Access> log;
    bool recording = false;
};

Bus &bus()
{
    static Bus b;
    return b;
}

const Mapping *find(uint32_t addr, bool want_write)
{
    auto &maps = bus().maps;
    for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
        if (addr - it->base < it->size) {
            if (want_write ? static_cast<bool>(it->write) : static_cast<bool>(it->read))
                return &*it;
            return nullptr;
        }
    }
    return nullptr;
}

uint32_t ram_read(uint32_t addr, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        auto it = bus().ram.find(addr + i);
        uint32_t b = it == bus().ram.end() ? 0 : it->second;
        v |= b << (8 * i);
    }
    return v;
}

void ram_write(uint32_t addr, unsigned width, uint32_t v)
{
    for (unsigned i = 0; i < width; ++i)
        bus().ram[addr + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t read(uint32_t addr, unsigned width)
{
    const Mapping *m = find(addr, false);
    uint32_t v = m ? m->read(addr, width) : ram_read(addr, width);
    if (width < 4)
        v &= (1u << (8 * width)) - 1;
    if (bus().recording)
        bus().log.push_back({false, addr, width, v});
    return v;
}

void write(uint32_t addr, unsigned width, uint32_t v)
{
    if (bus().recording)
        bus().log.push_back({true, addr, width, v});
    const Mapping *m = find(addr, true);
    if (m)
        m->write(addr, width, v);
    else
        ram_write(addr, width, v);
}

}  // namespace

void reset()
{
    bus().ram.clear();
    bus().maps.clear();
    bus().log.clear();
    bus().recording = false;
}

void map(uint32_t base, uint32_t size, ReadFn rd, WriteFn wr)
{
    bus().maps.push_back({base, size, std::move(rd), std::move(wr)});
}

void poke(uint32_t addr, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i)
        bus().ram[addr + static_cast<uint32_t>(i)] = p[i];
}

void peek(uint32_t addr, void *data, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(data);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(ram_read(addr + static_cast<uint32_t>(i), 1));
}

void record(bool on)
{
    bus().recording = on;
}

const std::vector<Access> &accesses()
{
    return bus().log;
}

void clear_accesses()
{
    bus().log.clear();
}

}  // namespace sim_bus

extern "C" {

uint8_t plt_reg_read8(uint32_t addr)
{
    return static_cast<uint8_t>(sim_bus::read(addr, 1));
}
uint16_t plt_reg_read16(uint32_t addr)
{
    return static_cast<uint16_t>(sim_bus::read(addr, 2));
}
uint32_t plt_reg_read32(uint32_t addr)
{
    return sim_bus::read(addr, 4);
}
void plt_reg_write8(uint32_t addr, uint8_t value)
{
    sim_bus::write(addr, 1, value);
}
void plt_reg_write16(uint32_t addr, uint16_t value)
{
    sim_bus::write(addr, 2, value);
}
void plt_reg_write32(uint32_t addr, uint32_t value)
{
    sim_bus::write(addr, 4, value);
}
}
