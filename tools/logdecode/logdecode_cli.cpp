#include "logdecode_cli.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace logdecode
{

namespace
{

constexpr size_t ELF_MAX = 64u * 1024u * 1024u;

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

const char usage_text[] =
    "usage: logdecode [options] STREAM\n"
    "Decodes binary log records (a file, - for standard input, or a serial device or\n"
    "pseudo-terminal) into lines: time, module, level and the formatted text.\n"
    "options:\n"
    "  -e, --elf FILE     firmware ELF whose .TRACE section holds the format texts\n"
    "  -b, --baud N       speed of a serial device (default 115200)\n"
    "  -n, --node NAME    show NAME in front of the module on every line\n"
    "  -q, --quiet        no summary line at the end\n"
    "  -h, --help         print this message\n";

bool read_file(const std::string &path, size_t limit, std::vector<uint8_t> &out, std::string &why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            why = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
        {
            break;
        }
        if (out.size() + static_cast<size_t>(n) > limit)
        {
            why = path + " is larger than any firmware image";
            ::close(fd);
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

speed_t baud_constant(long baud)
{
    switch (baud)
    {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 2000000:
        return B2000000;
    default:
        return B0;
    }
}

void emit(const std::vector<output_t> &out, FILE *lines, FILE *reports)
{
    for (const output_t &o : out)
    {
        if (o.line)
        {
            std::fputs(o.text.c_str(), lines);
            std::fputc('\n', lines);
        }
        else
        {
            std::fprintf(reports, "logdecode: %s\n", o.text.c_str());
        }
    }
    std::fflush(lines);
}

} // namespace

bool decode_fd(decoder_t &d, int fd, FILE *lines, FILE *reports)
{
    stream_reader_t reader;
    std::vector<stream_event_t> events;
    std::vector<output_t> out;
    uint8_t buf[4096];
    bool ok = true;
    while (!g_stop)
    {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // A pseudo-terminal whose other side has closed reports EIO: the stream has ended.
        if (n < 0 && errno != EIO)
        {
            std::fprintf(reports, "logdecode: read error: %s\n", std::strerror(errno));
            ok = false;
        }
        if (n <= 0)
        {
            break;
        }
        events.clear();
        stream_feed(reader, buf, static_cast<size_t>(n), events);
        out.clear();
        for (const stream_event_t &e : events)
        {
            decode_event(d, e, out);
        }
        emit(out, lines, reports);
    }
    events.clear();
    stream_finish(reader, events);
    out.clear();
    for (const stream_event_t &e : events)
    {
        decode_event(d, e, out);
    }
    emit(out, lines, reports);
    return ok;
}

int logdecode_main(int argc, char *const argv[])
{
    static const option options[] = {
        {"elf", required_argument, nullptr, 'e'},  {"baud", required_argument, nullptr, 'b'},
        {"node", required_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
    std::string elf;
    long baud = 115200;
    bool quiet = false;
    decoder_t d;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":e:b:n:qh", options, nullptr)) != -1)
    {
        switch (c)
        {
        case 'e':
            elf = optarg;
            break;
        case 'b':
        {
            char *end = nullptr;
            baud = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || baud_constant(baud) == B0)
            {
                std::fprintf(stderr, "logdecode: unsupported speed %s\n%s", optarg, usage_text);
                return LOGDECODE_USAGE;
            }
            break;
        }
        case 'n':
            d.node = optarg;
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return LOGDECODE_OK;
        case ':':
            std::fprintf(stderr, "logdecode: option %s needs a value\n%s", argv[optind - 1],
                         usage_text);
            return LOGDECODE_USAGE;
        default:
            std::fprintf(stderr, "logdecode: unknown option %s\n%s", argv[optind - 1], usage_text);
            return LOGDECODE_USAGE;
        }
    }
    if (argc - optind != 1)
    {
        std::fprintf(stderr, "logdecode: %s\n%s",
                     argc - optind == 0 ? "no stream given" : "more than one stream given",
                     usage_text);
        return LOGDECODE_USAGE;
    }
    const std::string path = argv[optind];

    if (!elf.empty())
    {
        std::vector<uint8_t> image;
        std::string why;
        if (!read_file(elf, ELF_MAX, image, why))
        {
            std::fprintf(stderr, "logdecode: %s\n", why.c_str());
            return LOGDECODE_USAGE;
        }
        why = trace_texts_from_elf(image.data(), image.size(), d.texts);
        if (!why.empty())
        {
            std::fprintf(stderr, "logdecode: %s: %s\n", elf.c_str(), why.c_str());
            return LOGDECODE_USAGE;
        }
    }

    const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        std::fprintf(stderr, "logdecode: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return LOGDECODE_USAGE;
    }
    if (::isatty(fd))
    {
        termios t;
        if (::tcgetattr(fd, &t) == 0)
        {
            ::cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            ::cfsetispeed(&t, baud_constant(baud));
            ::cfsetospeed(&t, baud_constant(baud));
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    // Interrupting a live stream ends it like its end: what is pending is reported.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    const bool ok = decode_fd(d, fd, stdout, stderr);
    if (fd != 0)
    {
        ::close(fd);
    }
    if (!quiet)
    {
        std::fprintf(stderr, "logdecode: %llu records, %llu lines, %llu reports\n",
                     static_cast<unsigned long long>(d.frames),
                     static_cast<unsigned long long>(d.lines),
                     static_cast<unsigned long long>(d.problems));
    }
    if (!ok)
    {
        return LOGDECODE_USAGE;
    }
    return d.problems ? LOGDECODE_REPORTED : LOGDECODE_OK;
}

} // namespace logdecode
