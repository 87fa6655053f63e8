/*
 * The outside radio: programs outside the simulator share the air with the simulated
 * nodes through a Unix datagram socket, while the virtual clock follows the wall clock.
 *
 * One datagram is one advertising report as the mesh advertising bearer carries it: the
 * AD type (PB-ADV 0x29, Mesh Message 0x2A or Mesh Beacon 0x2B) followed by the AD
 * payload (1 to 29 octets). A datagram an outside program sends goes on air as a
 * non-connectable advertising event of one station placed near the chosen nodes; every
 * mesh AD structure that station hears is sent to every outside program known so far
 * (a program becomes known with its first datagram, which may be empty; it must send
 * from a bound socket). Datagrams of one program reach the other programs at once.
 *
 * The socket is created at the given path: an existing socket nobody serves is
 * replaced, anything else at the path is refused; the socket is removed when the radio
 * is destroyed.
 */
#ifndef SIM_OUTSIDE_RADIO_H
#define SIM_OUTSIDE_RADIO_H

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "runner.h"

namespace sim {

struct OutsideStats {
    uint64_t datagrams_in = 0;   /* put on air */
    uint64_t datagrams_out = 0;  /* reports sent to outside programs */
    uint64_t refused = 0;        /* datagrams that are no mesh advertising report */
    uint64_t peers = 0;          /* outside programs seen */
};

class OutsideRadio {
public:
    explicit OutsideRadio(Runner &runner);
    ~OutsideRadio();
    OutsideRadio(const OutsideRadio &) = delete;
    OutsideRadio &operator=(const OutsideRadio &) = delete;

    /* Binds the socket at path and places the station: linked both ways to each node of
     * near (all nodes when empty) with the given RSSI. False with err on failure. */
    bool open(const std::string &path, const std::vector<uint32_t> &near, int8_t rssi,
              std::string &err);
    bool is_open() const { return fd_ >= 0; }

    /* Real time: the virtual clock stands at the runner's now when this is called. */
    void start_clock();
    /* Waits until the wall clock reaches virtual time t, serving the socket meanwhile
     * (the runner is advanced to each datagram's arrival before it goes on air).
     * Returns early when *stop becomes non-zero. */
    void pace(Time t, volatile std::sig_atomic_t *stop);

    const OutsideStats &stats() const { return stats_; }
    uint32_t station() const { return station_; }

private:
    struct Peer {
        sockaddr_un addr;
        socklen_t len;
    };
    Time wall_virtual() const;
    void serve(Time limit);
    void inject(const uint8_t *d, size_t len, size_t from_peer);
    void on_report(Time at, const sim_rx_t &rx);
    size_t peer_of(const sockaddr_un &a, socklen_t len);
    void send_to(size_t peer, const uint8_t *d, size_t len);

    Runner &runner_;
    int fd_ = -1;
    std::string path_;
    uint32_t station_ = 0;
    uint8_t addr_[SIM_ADV_ADDR_LEN] = {};
    uint32_t serial_ = 0;
    Time busy_until_ = 0; /* the station's last event ends */
    std::vector<Peer> peers_;
    std::chrono::steady_clock::time_point wall0_;
    Time virt0_ = 0;
    OutsideStats stats_;
};

}  // namespace sim

#endif
