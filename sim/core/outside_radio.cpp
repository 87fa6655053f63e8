#include "outside_radio.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t AD_PB_ADV = 0x29;
constexpr uint8_t AD_MESH_MESSAGE = 0x2A;
constexpr uint8_t AD_MESH_BEACON = 0x2B;
/* An AD structure in 31 octets of advertising data: length, type, up to 29 octets. */
constexpr size_t AD_PAYLOAD_MAX = 29;
constexpr uint8_t PDU_ADV_NONCONN_IND = 2;
constexpr Time US = 1000u;
constexpr Time CHANNEL_GAP_NS = 150 * US;
/* Outside programs remembered at once; more are not answered. */
constexpr size_t PEERS_MAX = 16;
/* Longest wait between two looks at the stop flag. */
constexpr Time POLL_MAX_NS = 50000000u;

bool mesh_ad_type(uint8_t t)
{
    return t == AD_PB_ADV || t == AD_MESH_MESSAGE || t == AD_MESH_BEACON;
}

Time air_ns(size_t payload_len)
{
    /* Preamble, access address, header, payload (AdvA and data), CRC at 1 Mbit/s. */
    return (1 + 4 + 2 + payload_len + 3) * 8 * US;
}

}  // namespace

OutsideRadio::OutsideRadio(Runner &runner) : runner_(runner)
{
    wall0_ = std::chrono::steady_clock::now();
}

OutsideRadio::~OutsideRadio()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

bool OutsideRadio::open(const std::string &path, const std::vector<uint32_t> &near, int8_t rssi,
                        std::string &err)
{
    sockaddr_un a;
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(a.sun_path)) {
        err = "the socket path must have 1 to " + std::to_string(sizeof(a.sun_path) - 1) +
              " characters: " + path;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = path + " exists and is not a socket";
            close(fd);
            return false;
        }
        /* A socket somebody still serves is refused; one left behind is replaced. */
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool served = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&a),
                                                  sizeof(a)) == 0;
        if (probe >= 0)
            close(probe);
        if (served) {
            err = path + " is a socket in use";
            close(fd);
            return false;
        }
        unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0) {
        err = "cannot bind " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    path_ = path;

    station_ = runner_.add_station([this](Time at, const sim_rx_t &rx) { on_report(at, rx); });
    Medium &m = runner_.medium();
    if (near.empty()) {
        for (uint32_t i = 0; i < runner_.nodes(); ++i)
            m.connect(station_, i, rssi, 0.0);
    } else {
        for (uint32_t i : near)
            if (i < runner_.nodes())
                m.connect(station_, i, rssi, 0.0);
    }
    /* A random static device address: the two top bits set. */
    const uint8_t fixed[SIM_ADV_ADDR_LEN] = {0x5A, 0x1D, 0x0E, 0xC0, 0xDE, 0xC0};
    std::memcpy(addr_, fixed, sizeof(addr_));
    m.set_address(station_, addr_);
    /* Always listening (one channel for good with channel rotation: it hears every
     * event once). */
    m.scan(station_, runner_.now(), true, 0, 0);
    return true;
}

void OutsideRadio::start_clock()
{
    wall0_ = std::chrono::steady_clock::now();
    virt0_ = runner_.now();
}

Time OutsideRadio::wall_virtual() const
{
    const auto d = std::chrono::steady_clock::now() - wall0_;
    return virt0_ + static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void OutsideRadio::pace(Time t, volatile std::sig_atomic_t *stop)
{
    for (;;) {
        if (stop != nullptr && *stop)
            return;
        const Time w = wall_virtual();
        if (w >= t)
            return;
        const Time wait = std::min(t - w, POLL_MAX_NS);
        if (fd_ < 0) {
            usleep(static_cast<useconds_t>((wait + 999) / 1000));
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>((wait + 999999) / 1000000));
        if (n > 0 && (p.revents & POLLIN) != 0)
            serve(t);
    }
}

void OutsideRadio::serve(Time limit)
{
    for (;;) {
        uint8_t buf[64];
        sockaddr_un from;
        socklen_t len = sizeof(from);
        std::memset(&from, 0, sizeof(from));
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return; /* EAGAIN: all read */
        const size_t peer = peer_of(from, len);
        if (n == 0)
            continue; /* a program making itself known */
        if (static_cast<size_t>(n) > sizeof(buf) || n < 2 ||
            static_cast<size_t>(n) > 1 + AD_PAYLOAD_MAX || !mesh_ad_type(buf[0])) {
            stats_.refused++;
            continue;
        }
        /* Arrives now: the simulation catches up with the wall clock first (it never
         * runs past the time it was paced to). */
        const Time now = std::min(wall_virtual(), limit);
        if (now > runner_.now())
            runner_.run_until(now);
        inject(buf, static_cast<size_t>(n), peer);
    }
}

size_t OutsideRadio::peer_of(const sockaddr_un &a, socklen_t len)
{
    /* An unbound sender cannot be answered. */
    if (len <= sizeof(sa_family_t) || a.sun_path[0] == '\0')
        return SIZE_MAX;
    for (size_t i = 0; i < peers_.size(); ++i)
        if (peers_[i].len == len && std::memcmp(&peers_[i].addr, &a, len) == 0)
            return i;
    if (peers_.size() >= PEERS_MAX)
        return SIZE_MAX;
    peers_.push_back(Peer{a, len});
    stats_.peers++;
    return peers_.size() - 1;
}

void OutsideRadio::send_to(size_t peer, const uint8_t *d, size_t len)
{
    const Peer &p = peers_[peer];
    if (sendto(fd_, d, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&p.addr), p.len) ==
        static_cast<ssize_t>(len)) {
        stats_.datagrams_out++;
        return;
    }
    /* A program that went away is forgotten; a full queue only loses this report. */
    if (errno == ECONNREFUSED || errno == ENOENT)
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(peer));
}

void OutsideRadio::inject(const uint8_t *d, size_t len, size_t from_peer)
{
    stats_.datagrams_in++;
    sim_adv_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.serial = ++serial_;
    ev.pdu_type = PDU_ADV_NONCONN_IND;
    ev.tx_random = 1;
    std::memcpy(ev.adv_addr, addr_, SIM_ADV_ADDR_LEN);
    ev.payload[0] = static_cast<uint8_t>(len); /* AD length: type and payload */
    std::memcpy(ev.payload + 1, d, len);
    ev.payload_len = static_cast<uint8_t>(len + 1);
    /* One event at a time: a datagram arriving while the last event is on air waits
     * for its end. */
    Time t = std::max(runner_.now() + CHANNEL_GAP_NS, busy_until_ + CHANNEL_GAP_NS);
    const Time air = air_ns(SIM_ADV_ADDR_LEN + ev.payload_len);
    ev.pdu_count = 3;
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if (ch > 0)
            t += CHANNEL_GAP_NS;
        ev.pdus[ch].start_ns = t;
        ev.pdus[ch].end_ns = t + air;
        ev.pdus[ch].channel = static_cast<uint8_t>(37 + ch);
        t += air;
    }
    busy_until_ = t;
    runner_.medium().transmit(station_, ev);
    /* The other outside programs share the station's antenna. */
    for (size_t i = peers_.size(); i-- > 0;)
        if (i != from_peer)
            send_to(i, d, len);
}

void OutsideRadio::on_report(Time, const sim_rx_t &rx)
{
    /* Every mesh AD structure of the advertising data, one datagram each. */
    size_t i = 0;
    while (i < rx.payload_len) {
        const uint8_t l = rx.payload[i];
        if (l == 0 || i + 1 + l > rx.payload_len)
            break;
        const uint8_t *ad = rx.payload + i + 1;
        if (l >= 2 && mesh_ad_type(ad[0]))
            for (size_t p = peers_.size(); p-- > 0;)
                send_to(p, ad, l);
        i += 1 + static_cast<size_t>(l);
    }
}

}  // namespace sim
