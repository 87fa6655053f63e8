/*
 * A program outside the simulator on meshsim's outside radio: binds its own Unix
 * datagram socket, makes itself known to meshsim's socket, sends the given advertising
 * reports (hex: AD type then AD payload; the first after half a second, then 200 ms
 * apart), then prints every report it receives for the
 * given time, one "rx HEX" line each.
 *   outside_peer OWN_SOCKET MESHSIM_SOCKET SECONDS [HEX...]
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool address(const char *path, sockaddr_un &a)
{
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(a.sun_path))
        return false;
    std::strcpy(a.sun_path, path);
    return true;
}

bool from_hex(const char *s, std::vector<uint8_t> &out)
{
    const size_t n = std::strlen(s);
    if (n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        out.push_back(static_cast<uint8_t>(std::strtoul(b, &end, 16)));
        if (*end != '\0')
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: outside_peer OWN_SOCKET MESHSIM_SOCKET SECONDS [HEX...]\n");
        return 2;
    }
    sockaddr_un own, sim;
    if (!address(argv[1], own) || !address(argv[2], sim))
        return 2;
    const double seconds = std::atof(argv[3]);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0) {
        std::perror("outside_peer: bind");
        return 1;
    }
    /* meshsim creates its socket once its nodes are loaded, which takes seconds in a
     * sanitizer build on a busy machine: wait up to two minutes. */
    bool up = false;
    for (int i = 0; i < 2400 && !up; ++i) {
        up = sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&sim), sizeof(sim)) == 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "outside_peer: no socket at %s\n", argv[2]);
        unlink(argv[1]);
        return 1;
    }
    /* Reports go out once the nodes are up and scanning, 200 ms apart, so that one
     * falling on a node's own advertising event is not the only chance. */
    for (int i = 4; i < argc; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 4 ? 500 : 200));
        std::vector<uint8_t> d;
        if (!from_hex(argv[i], d) ||
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&sim), sizeof(sim)) !=
                static_cast<ssize_t>(d.size())) {
            std::perror("outside_peer: send");
            unlink(argv[1]);
            return 1;
        }
        std::printf("tx %s\n", argv[i]);
    }
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        if (poll(&p, 1, ms) <= 0)
            continue;
        uint8_t buf[256];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            continue;
        std::printf("rx ");
        for (ssize_t k = 0; k < n; ++k)
            std::printf("%02x", buf[k]);
        std::printf("\n");
        std::fflush(stdout);
    }
    close(fd);
    unlink(argv[1]);
    return 0;
}
