#include "nor_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sim_bus.h"

namespace nor_flash {
namespace {

constexpr uint8_t SR1_WIP = 0x01;
constexpr uint8_t SR1_WEL = 0x02;
constexpr uint8_t SR2_XTX_LB = 0x04;
constexpr uint8_t SCUR_FACTORY = 0x01;
constexpr uint8_t SCUR_LDSO = 0x02;
constexpr uint32_t kPage = 256;

enum class Maker
{
    Xtx,
    Mxic,
    Other
};

struct Chip {
    Config cfg;
    Maker maker = Maker::Other;
    std::vector<uint8_t> array;
    std::vector<std::vector<uint8_t>> sec_regs;
    std::vector<uint8_t> otp;
    std::vector<uint8_t> sfdp;
    uint8_t sr1 = 0;
    uint8_t sr2 = 0;
    uint8_t scur = 0;
    bool otp_mode = false;
    bool powered = true;
    bool cut_armed = false;
    uint64_t cut_left = 0;
    uint64_t steps = 0;
    int fd = -1;
    std::vector<Command> log;
    uint32_t programs = 0;
    uint32_t erases = 0;
};

Chip &chip()
{
    static Chip c;
    return c;
}

std::vector<uint8_t> build_sfdp(uint32_t size)
{
    std::vector<uint8_t> t(0x30 + 16 * 4, 0xFF);
    const uint8_t head[16] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF,
                              0x00, 0x06, 0x01, 0x10, 0x30, 0x00, 0x00, 0xFF};
    for (int i = 0; i < 16; ++i)
        t[i] = head[i];
    const uint32_t bfpt[16] = {
        0xFFF120E5u, size * 8u - 1u, 0x6B08EB44u, 0xBB423B08u, 0xFFFFFFFEu, 0xFF00FFFFu,
        0x6B08FFFFu, 0xD810200Cu, 0x0000520Fu, 0x00994A24u, 0xD4038E8Bu, 0x382701ACu,
        0x757A757Au, 0x5CD5BDF7u, 0xFF820F4Fu, 0x363CF081u};
    for (int d = 0; d < 16; ++d)
        for (int b = 0; b < 4; ++b)
            t[0x30 + 4 * d + b] = static_cast<uint8_t>(bfpt[d] >> (8 * b));
    return t;
}

void persist(uint32_t offset, uint32_t len)
{
    Chip &c = chip();
    if (c.fd < 0 || len == 0)
        return;
    if (pwrite(c.fd, c.array.data() + offset, len, offset) != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "nor_flash: cannot write the image file %s\n", c.cfg.image_path.c_str());
        std::abort();
    }
}

/* One step of a state change; false when the power went. */
bool step()
{
    Chip &c = chip();
    if (c.cut_armed) {
        if (c.cut_left == 0) {
            c.powered = false;
            return false;
        }
        --c.cut_left;
    }
    ++c.steps;
    return true;
}

uint32_t addr24(const uint8_t *tx, size_t tx_len)
{
    if (tx_len < 4)
        return 0;
    return static_cast<uint32_t>(tx[1]) << 16 | static_cast<uint32_t>(tx[2]) << 8 | tx[3];
}

uint8_t level_of(uint8_t sr1)
{
    uint8_t mask = chip().cfg.bp_mask;
    if (mask == 0)
        return 0;
    unsigned shift = 0;
    while (!(mask & (1u << shift)))
        ++shift;
    return static_cast<uint8_t>((sr1 & mask) >> shift);
}

uint32_t prot_end()
{
    const Config &cfg = chip().cfg;
    uint8_t lv = level_of(chip().sr1);
    if (lv == 0)
        return 0;
    if (lv >= cfg.bp_levels)
        return cfg.size;
    switch (cfg.bp_style) {
    case BpStyle::AllOrNone:
        return cfg.size;
    case BpStyle::Half:
        return cfg.size / 2;
    case BpStyle::PowerOfTwo:
    default:
        return cfg.size >> (cfg.bp_levels - lv);
    }
}

/* Reads from the array, or the OTP area in the MXIC secured OTP mode. */
uint8_t array_octet(uint32_t a)
{
    Chip &c = chip();
    if (c.otp_mode)
        return a < c.otp.size() ? c.otp[a] : 0xFF;
    return c.array[a % c.array.size()];
}

void do_read(uint32_t a, uint8_t *rx, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        rx[i] = array_octet(a + static_cast<uint32_t>(i));
}

bool sec_reg_slot(uint32_t a, uint32_t *reg, uint32_t *off)
{
    const Config &cfg = chip().cfg;
    *reg = a >> 12;
    *off = a & 0xFFFu;
    return *reg < cfg.sec_reg_count && *off < cfg.sec_reg_size;
}

/* Programs data into a 256-octet page of `mem` starting at `a` (wrapping in the page). */
bool program_page(std::vector<uint8_t> &mem, uint32_t base, uint32_t a, const uint8_t *data,
                  size_t n, bool is_array)
{
    uint32_t page = a & ~(kPage - 1);
    for (size_t i = 0; i < n; ++i) {
        uint32_t at = page + ((a + static_cast<uint32_t>(i)) & (kPage - 1));
        if (at - base >= mem.size())
            continue;
        if (!step())
            return false;
        mem[at - base] &= data[i];
        if (is_array)
            persist(at - base, 1);
    }
    return true;
}

bool erase_range(std::vector<uint8_t> &mem, uint32_t off, uint32_t len, bool is_array)
{
    uint32_t stepn = chip().cfg.erase_step ? chip().cfg.erase_step : len;
    for (uint32_t done = 0; done < len; done += stepn) {
        if (!step())
            return false;
        uint32_t n = std::min(stepn, len - done);
        std::fill(mem.begin() + off + done, mem.begin() + off + done + n, 0xFF);
        if (is_array)
            persist(off + done, n);
    }
    return true;
}

bool needs_wel(Command &cmd)
{
    if (chip().sr1 & SR1_WEL)
        return true;
    cmd.accepted = false;
    return false;
}

void accept_write()
{
    chip().sr1 &= static_cast<uint8_t>(~SR1_WEL);
}

void run(const uint8_t *tx, size_t tx_len, uint8_t *rx, size_t rx_len, Command &cmd)
{
    Chip &c = chip();
    const uint8_t op = tx[0];
    const uint32_t a = addr24(tx, tx_len);
    const size_t payload = tx_len > 4 ? tx_len - 4 : 0;
    for (size_t i = 0; i < rx_len; ++i)
        rx[i] = 0xFF;

    switch (op) {
    case 0x9F:
        if (rx_len > 0)
            rx[0] = c.cfg.manu_id;
        if (rx_len > 1)
            rx[1] = c.cfg.mem_type;
        if (rx_len > 2)
            rx[2] = c.cfg.capacity;
        return;
    case 0x05:
        for (size_t i = 0; i < rx_len; ++i)
            rx[i] = c.sr1;
        return;
    case 0x35:
        if (c.maker == Maker::Mxic)
            break;
        for (size_t i = 0; i < rx_len; ++i)
            rx[i] = c.sr2;
        return;
    case 0x06:
        c.sr1 |= SR1_WEL;
        return;
    case 0x04:
        c.sr1 &= static_cast<uint8_t>(~SR1_WEL);
        return;
    case 0x01: {
        if (!needs_wel(cmd) || tx_len < 2)
            return;
        if (!step())
            return;
        uint8_t keep = SR1_WIP | SR1_WEL;
        c.sr1 = static_cast<uint8_t>((c.sr1 & keep) | (tx[1] & ~keep));
        if (tx_len >= 3 && c.maker != Maker::Mxic) {
            /* The XTX lock bit is one-time programmable: it is never cleared. */
            c.sr2 = static_cast<uint8_t>(tx[2] | (c.maker == Maker::Xtx ? (c.sr2 & SR2_XTX_LB) : 0));
        }
        accept_write();
        return;
    }
    case 0x03:
        cmd.addr = a;
        do_read(a, rx, rx_len);
        return;
    case 0x0B:
        cmd.addr = a;
        do_read(a, rx, rx_len);
        return;
    case 0x5A:
        cmd.addr = a;
        for (size_t i = 0; i < rx_len; ++i)
            rx[i] = a + i < c.sfdp.size() ? c.sfdp[a + i] : 0xFF;
        return;
    case 0x02: {
        cmd.addr = a;
        cmd.data_len = payload;
        if (!needs_wel(cmd))
            return;
        if (c.otp_mode) {
            /* Secured OTP area: refused once locked down, and in the factory part. */
            bool refused = (c.scur & SCUR_LDSO) != 0;
            uint32_t page = a & ~(kPage - 1);
            for (size_t i = 0; i < payload && !refused; ++i) {
                uint32_t at = page + ((a + static_cast<uint32_t>(i)) & (kPage - 1));
                refused = at < c.cfg.mxic_factory_len || at >= c.otp.size();
            }
            if (refused) {
                cmd.accepted = false;
                return;
            }
            if (program_page(c.otp, 0, a, tx + 4, payload, false))
                accept_write();
            ++c.programs;
            return;
        }
        uint32_t off = a % c.cfg.size;
        uint32_t page = off & ~(kPage - 1);
        for (size_t i = 0; i < payload; ++i) {
            if (page + ((off + static_cast<uint32_t>(i)) & (kPage - 1)) < prot_end()) {
                cmd.accepted = false;
                return;
            }
        }
        ++c.programs;
        if (program_page(c.array, 0, off, tx + 4, payload, true))
            accept_write();
        return;
    }
    case 0x20:
    case 0xD8:
    case 0xC7:
    case 0x60: {
        cmd.addr = a;
        if (!needs_wel(cmd))
            return;
        if (c.otp_mode) {
            cmd.accepted = false;
            return;
        }
        uint32_t len = op == 0x20 ? 0x1000u : op == 0xD8 ? 0x10000u : c.cfg.size;
        uint32_t off = (op == 0xC7 || op == 0x60) ? 0 : (a % c.cfg.size) & ~(len - 1);
        if (off < prot_end()) {
            cmd.accepted = false;
            return;
        }
        ++c.erases;
        if (erase_range(c.array, off, len, true))
            accept_write();
        return;
    }
    default:
        break;
    }

    if (c.maker == Maker::Xtx) {
        uint32_t reg, off;
        switch (op) {
        case 0x48:
            cmd.addr = a;
            for (size_t i = 0; i < rx_len; ++i)
                rx[i] = sec_reg_slot(a + static_cast<uint32_t>(i), &reg, &off) ? c.sec_regs[reg][off] : 0xFF;
            return;
        case 0x42:
            cmd.addr = a;
            cmd.data_len = payload;
            if (!needs_wel(cmd))
                return;
            if ((c.sr2 & SR2_XTX_LB) || !sec_reg_slot(a, &reg, &off)) {
                cmd.accepted = false;
                return;
            }
            ++c.programs;
            if (program_page(c.sec_regs[reg], reg << 12, a, tx + 4, payload, false))
                accept_write();
            return;
        case 0x44:
            cmd.addr = a;
            if (!needs_wel(cmd))
                return;
            if ((c.sr2 & SR2_XTX_LB) || !sec_reg_slot(a, &reg, &off)) {
                cmd.accepted = false;
                return;
            }
            ++c.erases;
            if (erase_range(c.sec_regs[reg], 0, c.cfg.sec_reg_size, false))
                accept_write();
            return;
        default:
            break;
        }
    }
    if (c.maker == Maker::Mxic) {
        switch (op) {
        case 0xB1:
            c.otp_mode = true;
            return;
        case 0xC1:
            c.otp_mode = false;
            return;
        case 0x2B:
            for (size_t i = 0; i < rx_len; ++i)
                rx[i] = c.scur;
            return;
        case 0x2F:
            if (!needs_wel(cmd) || !step())
                return;
            c.scur |= SCUR_LDSO;
            accept_write();
            return;
        default:
            break;
        }
    }
    cmd.accepted = false; /* unknown to this part */
}

uint32_t bus_read(uint32_t addr, unsigned width)
{
    Chip &c = chip();
    uint32_t off = (addr & ~kUncachedAlias) - kMapBase;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        uint32_t at = off + i;
        v |= static_cast<uint32_t>(at < c.array.size() ? array_octet(at) : 0xFF) << (8 * i);
    }
    return v;
}

}  // namespace

Config xtx_config()
{
    return Config{};
}

Config mxic_config()
{
    Config c;
    c.manu_id = 0xC2;
    c.mem_type = 0x28;
    c.capacity = 0x14;
    c.bp_mask = 0x3C;
    return c;
}

Config other_config()
{
    Config c;
    c.manu_id = 0xEF;
    c.mem_type = 0x40;
    return c;
}

void power_on(const Config &config)
{
    Chip &c = chip();
    if (c.fd >= 0)
        close(c.fd);
    c = Chip{};
    c.cfg = config;
    c.maker = config.manu_id == 0x0B ? Maker::Xtx : config.manu_id == 0xC2 ? Maker::Mxic : Maker::Other;
    c.array.assign(config.size, 0xFF);
    c.sec_regs.assign(c.maker == Maker::Xtx ? config.sec_reg_count : 0,
                      std::vector<uint8_t>(config.sec_reg_size, 0xFF));
    c.otp.assign(c.maker == Maker::Mxic ? config.mxic_otp_size : 0, 0xFF);
    if (c.maker == Maker::Mxic) {
        /* The factory part holds an identifier and is locked. */
        for (uint32_t i = 0; i < config.mxic_factory_len && i < c.otp.size(); ++i)
            c.otp[i] = static_cast<uint8_t>(0xA0 + i);
        c.scur = SCUR_FACTORY;
    }
    c.sfdp = config.sfdp.empty() ? build_sfdp(config.size) : config.sfdp;
    if (!config.image_path.empty()) {
        c.fd = open(config.image_path.c_str(), O_RDWR | O_CREAT, 0644);
        if (c.fd < 0) {
            std::fprintf(stderr, "nor_flash: cannot open the image file %s\n", config.image_path.c_str());
            std::abort();
        }
        ssize_t got = pread(c.fd, c.array.data(), c.array.size(), 0);
        if (got < 0)
            got = 0;
        if (static_cast<size_t>(got) < c.array.size()) {
            std::fill(c.array.begin() + got, c.array.end(), 0xFF);
            persist(static_cast<uint32_t>(got), static_cast<uint32_t>(c.array.size() - got));
        }
    }
    map_into_bus();
}

const Config &config()
{
    return chip().cfg;
}

void map_into_bus()
{
    uint32_t size = chip().cfg.size;
    sim_bus::map(kMapBase, size, bus_read, [](uint32_t, unsigned, uint32_t) {});
    sim_bus::map(kMapBase + kUncachedAlias, size, bus_read, [](uint32_t, unsigned, uint32_t) {});
}

bool transact(const uint8_t *tx, size_t tx_len, uint8_t *rx, size_t rx_len)
{
    Chip &c = chip();
    if (tx_len == 0)
        return false;
    Command cmd{tx[0], 0, 0, true};
    if (!c.powered) {
        cmd.accepted = false;
        c.log.push_back(cmd);
        return false;
    }
    run(tx, tx_len, rx, rx_len, cmd);
    c.log.push_back(cmd);
    return c.powered;
}

std::vector<uint8_t> read(uint32_t offset, uint32_t len)
{
    const auto &a = chip().array;
    return std::vector<uint8_t>(a.begin() + offset, a.begin() + offset + len);
}

void load(uint32_t offset, const std::vector<uint8_t> &data)
{
    std::copy(data.begin(), data.end(), chip().array.begin() + offset);
    persist(offset, static_cast<uint32_t>(data.size()));
}

uint8_t status1()
{
    return chip().sr1;
}
uint8_t status2()
{
    return chip().sr2;
}
void set_status(uint8_t sr1, uint8_t sr2)
{
    chip().sr1 = sr1;
    chip().sr2 = sr2;
}
uint8_t bp_level()
{
    return level_of(chip().sr1);
}
uint32_t protected_end()
{
    return prot_end();
}
std::vector<uint8_t> sec_reg(uint32_t index)
{
    return chip().sec_regs.at(index);
}
std::vector<uint8_t> mxic_otp()
{
    return chip().otp;
}
uint8_t mxic_security_register()
{
    return chip().scur;
}
bool in_otp_mode()
{
    return chip().otp_mode;
}
std::vector<uint8_t> sfdp_table()
{
    return chip().sfdp;
}
const std::vector<Command> &commands()
{
    return chip().log;
}
void clear_commands()
{
    chip().log.clear();
}
uint32_t programs()
{
    return chip().programs;
}
uint32_t erases()
{
    return chip().erases;
}

void cut_power_after(uint64_t steps)
{
    chip().cut_armed = true;
    chip().cut_left = steps;
}
void cancel_power_cut()
{
    chip().cut_armed = false;
}
bool powered()
{
    return chip().powered;
}
uint64_t steps_done()
{
    return chip().steps;
}
void power_restore()
{
    Chip &c = chip();
    c.powered = true;
    c.cut_armed = false;
    c.steps = 0;
    c.otp_mode = false;
    c.sr1 &= static_cast<uint8_t>(~(SR1_WEL | SR1_WIP));
}

}  // namespace nor_flash
