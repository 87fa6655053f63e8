// logdecode run as a program: a stream recorded from a firmware running on the emulated
// Cortex-M4 decodes with the texts of its ELF file; the host log's stream from a file,
// standard input and a pseudo-terminal; cut and damaged streams; usage errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ld_test_util.h"

#ifndef LOGDECODE_BIN
#error "LOGDECODE_BIN must name the built logdecode program"
#endif

using namespace ldtest;

namespace
{

struct run_result
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(int fd)
{
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
    {
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

int temp_fd()
{
    char name[] = "/tmp/logdecode-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
    {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(name);
    return fd;
}

// Runs argv in `cwd` with standard input from `in_fd` (or /dev/null); ends it after
// 60 seconds should it hang.
run_result run(const std::vector<std::string> &argv, const std::string &cwd = ".", int in_fd = -1)
{
    const int out_fd = temp_fd(), err_fd = temp_fd();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (in_fd < 0)
        {
            in_fd = ::open("/dev/null", O_RDONLY);
        }
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0)
        {
            ::_exit(126);
        }
        ::alarm(60);
        std::vector<char *> args;
        for (const std::string &a : argv)
        {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    run_result r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out_fd);
    r.err = slurp(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return r;
}

run_result run_logdecode(const std::vector<std::string> &args, const std::string &cwd = ".",
                         int in_fd = -1)
{
    std::vector<std::string> argv = {LOGDECODE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, in_fd);
}

struct scratch
{
    std::string path;
    scratch()
    {
        char tmpl[] = "/tmp/logdecode-dir-XXXXXX";
        if (!::mkdtemp(tmpl))
        {
            throw std::runtime_error("mkdtemp failed");
        }
        path = tmpl;
    }
    ~scratch()
    {
        const std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0)
        {
            std::fprintf(stderr, "cannot remove %s\n", path.c_str());
        }
    }
    std::string operator/(const std::string &n) const
    {
        return path + "/" + n;
    }
};

const char *const kDemoLines =
    "[     0.000000] MM_BEACON beacon_start: secure network beacon every 10000 ms\n"
    "[     0.001000] MM_BEACON iv index 0x12345678, flags 3\n"
    "[     0.002000] MM_BEACON rejected: -42 (expected Z)\n"
    "[     0.004000] MM_BEACON 01 00 5a a5 fe 42\n"
    "[     0.005000] GAP/I gap: link 1 up, mtu 247\n"
    "[     0.006000] APP/T twenty: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n"
    "[     0.007000] DIRECT/E direct text 7 of seven\n"
    "[     0.008000] MM_BEACON still logged after 1 switch\n";

} // namespace

#if defined(LOGDEMO_ELF) && defined(QEMU_SYSTEM_ARM)

// The demo firmware runs on QEMU's Cortex-M4 board and writes its log stream through
// semihosting; logdecode gives back the lines its log calls describe, with the format
// texts and the %s string taken from its ELF file.
TEST(LogdecodeTarget, FirmwareStreamDecodesWithItsElf)
{
    scratch d;
    const run_result q =
        run({QEMU_SYSTEM_ARM, "-M", "mps2-an386", "-nographic", "-monitor", "none", "-serial",
             "none", "-semihosting-config", "enable=on,target=native", "-kernel", LOGDEMO_ELF},
            d.path);
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    const bytes stream = file_bytes(d / "log.stream");
    ASSERT_FALSE(stream.empty());

    run_result r = run_logdecode({"-e", LOGDEMO_ELF, "log.stream"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kDemoLines);
    EXPECT_EQ(r.err, "logdecode: 9 records, 8 lines, 0 reports\n");

    // Without the ELF file only the direct text can be shown; every other record is named.
    r = run_logdecode({"log.stream"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[     0.007000] DIRECT/E direct text 7 of seven\n");
    // Seven records named by their format text addresses, all in the .TRACE section at 0x80000000.
    const std::vector<std::string> reports = split_lines(r.err);
    ASSERT_EQ(reports.size(), 8u) << r.err;
    EXPECT_EQ(reports[0].rfind(
                  "logdecode: offset 0: record with the unknown format text address 0x8000", 0),
              0u);
    EXPECT_NE(reports[0].find(" (2 arguments), skipped"), std::string::npos) << reports[0];
    EXPECT_NE(reports[5].find(" (20 arguments), skipped"), std::string::npos) << reports[5];
    EXPECT_EQ(reports[7], "logdecode: 9 records, 1 lines, 7 reports");

    // Cut inside the sixth record (the twenty arguments): five lines, then the cut named.
    const std::vector<frame_span> fs = frames(stream);
    ASSERT_EQ(fs.size(), 9u);
    write_bytes(d / "cut.stream",
                bytes(stream.begin(), stream.begin() + static_cast<long>(fs[6].offset + 30)));
    r = run_logdecode({"-q", "--elf=" + std::string(LOGDEMO_ELF), "cut.stream"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              std::string(kDemoLines).substr(0, std::string(kDemoLines).find("[     0.006000]")));
    EXPECT_EQ(r.err, "logdecode: offset " + std::to_string(fs[6].offset) +
                         ": the stream ends inside a record (30 of " +
                         std::to_string(fs[6].length) + " octets)\n");

    // Random octets in front and between two records: skipped and counted, lines intact.
    bytes noisy = {0x13, 0x37, 0xA5, 0x5A, 0x01};
    noisy.insert(noisy.end(), stream.begin(), stream.begin() + static_cast<long>(fs[3].offset));
    const bytes junk = {0xA5, 0x5A, 0x01, 0x00, 0xFF, 0x5A, 0xA5, 0x10, 0x99};
    noisy.insert(noisy.end(), junk.begin(), junk.end());
    noisy.insert(noisy.end(), stream.begin() + static_cast<long>(fs[3].offset), stream.end());
    write_bytes(d / "noisy.stream", noisy);
    r = run_logdecode({"-q", "-e", LOGDEMO_ELF, "noisy.stream"}, d.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kDemoLines);
    EXPECT_EQ(r.err,
              "logdecode: offset 0: 5 octet(s) skipped: no frame (no sync octets)\n"
              "logdecode: offset " +
                  std::to_string(5 + fs[3].offset) +
                  ": 9 octet(s) skipped: no frame (sync octets with an impossible length)\n");
}

#endif

namespace
{

struct host_run
{
    bytes stream;
    std::string printed;
};

const host_run &host()
{
    static const host_run h = [] {
        host_run r;
        r.stream = record_host(log_scenario, r.printed);
        return r;
    }();
    return h;
}

} // namespace

// The host log's stream, from a file and from standard input: exactly the printed text.
TEST(LogdecodeCli, HostStreamFromFileAndStandardInput)
{
    scratch d;
    write_bytes(d / "host.stream", host().stream);
    run_result r = run_logdecode({"host.stream"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, host().printed);

    const int in = ::open((d / "host.stream").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    r = run_logdecode({"-q", "-"}, d.path, in);
    ::close(in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, host().printed);
    EXPECT_EQ(r.err, "");
}

// A pseudo-terminal stands for the serial device: logdecode sets it to raw mode (the
// stream holds octets a terminal would otherwise edit), the stream arrives in pieces,
// and the other side closing ends it.
TEST(LogdecodeCli, PseudoTerminal)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const int err_fd = temp_fd();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(slave, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_fd, 2);
        ::close(master);
        ::close(slave);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::alarm(60);
        ::execl(LOGDECODE_BIN, LOGDECODE_BIN, "--baud", "921600", "-",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    ::close(out_pipe[1]);
    // Wait until logdecode has made the terminal raw (the two sides share the settings):
    // octets written before would be edited by the terminal.
    termios t;
    while (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON))
    {
        ::usleep(1000);
    }
    ASSERT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    const bytes &s = host().stream;
    for (size_t i = 0; i < s.size(); i += 100)
    {
        const size_t n = std::min<size_t>(100, s.size() - i);
        ASSERT_EQ(::write(master, s.data() + i, n), static_cast<ssize_t>(n));
    }
    // Every line arrives before the other side goes away.
    std::string out;
    char buf[4096];
    while (out.size() < host().printed.size())
    {
        const ssize_t n = ::read(out_pipe[0], buf, sizeof(buf));
        if (n <= 0)
        {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof(buf))) > 0)
    {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 0) << slurp(err_fd);
    EXPECT_EQ(out, host().printed);
    ::close(err_fd);
}

struct usage_case
{
    const char *name;
    std::vector<std::string> args;
    const char *err_begin;
};

class LogdecodeUsage : public ::testing::TestWithParam<usage_case>
{
};

TEST_P(LogdecodeUsage, Status2)
{
    scratch d;
    write_bytes(d / "s.stream", bytes{1, 2, 3});
    write_bytes(d / "not.elf", bytes(100, 0x7F));
    const run_result r = run_logdecode(GetParam().args, d.path);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(GetParam().err_begin, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogdecodeUsage,
    ::testing::Values(
        usage_case{"NoStream", {}, "logdecode: no stream given\nusage: logdecode"},
        usage_case{
            "TwoStreams", {"s.stream", "s.stream"}, "logdecode: more than one stream given\n"},
        usage_case{"UnknownOption", {"-z", "s.stream"}, "logdecode: unknown option -z\n"},
        usage_case{
            "MissingValue", {"s.stream", "--elf"}, "logdecode: option --elf needs a value\n"},
        usage_case{"BadSpeed", {"-b", "12345", "s.stream"}, "logdecode: unsupported speed 12345\n"},
        usage_case{
            "MissingElf", {"-e", "absent.elf", "s.stream"}, "logdecode: cannot open absent.elf"},
        usage_case{
            "NotElf", {"-e", "not.elf", "s.stream"}, "logdecode: not.elf: not an ELF file\n"},
        usage_case{"MissingStream", {"absent.stream"}, "logdecode: cannot open absent.stream"}),
    [](const ::testing::TestParamInfo<usage_case> &i) { return std::string(i.param.name); });

TEST(LogdecodeCli, Help)
{
    const run_result r = run_logdecode({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: logdecode [options] STREAM\n", 0), 0u) << r.out;
}
