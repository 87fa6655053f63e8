/*
 * Runs one simulation scenario many times, once per seed and per point of a grid of option values,
 * and sums up each numeric figure of the runs' JSON summaries per point. sweep_main parses its own
 * options and passes every other argument on unchanged to the workers; it builds the points and
 * runs (or reads them back from a manifest), writes the manifest into the results folder, then
 * either writes shell command lines or runs the workers through run_all. Each worker is this same
 * executable, started with fork and execv. aggregate reads each run's summary, run_figures
 * flattens it into named figures, and summarize computes mean, standard deviation, min, max and a
 * t-based 95 % interval. g_sweep_stop, set by the signal handler, stops new workers from starting;
 * a temporary results folder is removed at the end.
 */
#include "sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <cjson/cJSON.h>

namespace sim {
namespace {

// Written only by on_sweep_signal and by the fork error path, and read by run_all and sweep_main;
// being volatile sig_atomic_t makes the store from a handler well defined. Once set, no further
// worker starts, but the running ones are still waited for.
volatile std::sig_atomic_t g_sweep_stop = 0;

// Installed for SIGINT and SIGTERM only while run_all runs; it does nothing but set the flag, so
// the loop decides what to do.
void on_sweep_signal(int)
{
    g_sweep_stop = 1;
}

/* Exit statuses: as meshsim's, and 4 when some runs failed (the others are still
 * aggregated). */
constexpr int EXIT_BAD_ARGS = 1;
constexpr int EXIT_OUTPUT = 3;
constexpr int EXIT_RUNS_FAILED = 4;

// The list of runs inside the results folder: the base options, the points and each point's runs.
// write_manifest writes it before any run starts, and --aggregate reads it back.
const char MANIFEST[] = "sweep.json";

// %% is needed because the text is a printf format.
void sweep_usage(std::FILE *out)
{
    std::fprintf(out,
        "usage: meshsim sweep [sweep options] [meshsim options]\n"
        "  runs the scenario the meshsim options describe once per seed and grid point, in\n"
        "  parallel worker processes, and aggregates every figure of their JSON summaries:\n"
        "  mean, 95 %% confidence interval of the mean, standard deviation, min and max.\n"
        "  --seeds LIST          seeds: A-B, a list A,B,C, or one seed (default 1-10)\n"
        "  --vary NAME=V1,V2,... also every value of meshsim's --NAME (repeatable: a grid)\n"
        "  --jobs N              worker processes, 1 to 1024 (default: the online CPUs)\n"
        "  --out DIR             keep each run's JSON summary and the list of runs in DIR\n"
        "  --commands FILE       only write the runs as command lines (one a line, for GNU\n"
        "                        parallel or a Slurm array) to FILE; needs --out\n"
        "  --aggregate DIR       aggregate the runs listed in DIR (from --out or --commands)\n"
        "  --json FILE           the aggregate as JSON\n"
        "  --help\n"
        "Exit status: 0 done; 1 bad command line or run list; 3 an output not written;\n"
        "4 some runs failed (the others are aggregated).\n");
}

// Accepts only a decimal number inside [lo, hi]. A leading sign is refused because strtoull would
// turn "-1" into a huge value. errno catches overflow (ERANGE), and *end catches trailing text,
// e.g. "12x". An empty string is refused before strtoull is called.
bool parse_u64(const std::string &s, unsigned long long lo, unsigned long long hi,
               unsigned long long &out)
{
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// 2^53-1, the largest integer a double holds exactly. The manifest stores each seed as a JSON
// number (a double), so a larger seed would not read back as the same value.
constexpr unsigned long long SEED_MAX = 9007199254740991ull;
// Bounds both the length of a seed range and the total of points times seeds.
constexpr size_t RUNS_MAX = 1000000;

/* "A-B", "A,B,C" or "A". */
bool parse_seeds(const std::string &s, std::vector<unsigned long long> &out, std::string &err)
{
    out.clear();
    // Any dash selects the range form, so "1-3,5" is read as 1 to "3,5" and is refused by
    // parse_u64.
    const size_t dash = s.find('-');
    if (dash != std::string::npos) {
        unsigned long long a = 0, b = 0;
        if (!parse_u64(s.substr(0, dash), 0, SEED_MAX, a) ||
            !parse_u64(s.substr(dash + 1), 0, SEED_MAX, b) || b < a) {
            err = "--seeds A-B needs whole numbers 0 <= A <= B <= 2^53-1 (got " + s + ")";
            return false;
        }
        // A range holds b - a + 1 seeds: 0-999999 gives exactly 1000000 and passes, while
        // 0-1000000 is refused.
        if (b - a >= RUNS_MAX) {
            err = "--seeds: at most 1000000 seeds (got " + s + ")";
            return false;
        }
        // b is at most SEED_MAX, far below the unsigned long long maximum, so ++v cannot wrap and
        // the loop ends.
        for (unsigned long long v = a; v <= b; ++v)
            out.push_back(v);
        return true;
    }
    std::stringstream in(s);
    std::string item;
    std::set<unsigned long long> seen;
    // An empty item, as in "1,,2", fails parse_u64. Duplicates are dropped and first-seen order is
    // kept: "3,1,3" gives 3, 1.
    while (std::getline(in, item, ',')) {
        unsigned long long v = 0;
        if (!parse_u64(item, 0, SEED_MAX, v)) {
            err = "--seeds: each seed must be a whole number from 0 to 2^53-1 (got " + s + ")";
            return false;
        }
        if (seen.insert(v).second)
            out.push_back(v);
    }
    // getline yields no empty last item for "1,2,", so a trailing comma is tested apart.
    // out.empty() is tested first, so s.back() is reached only when some seed was read and s is
    // not empty.
    if (out.empty() || s.back() == ',') {
        err = "--seeds: no seed in " + s;
        return false;
    }
    return true;
}

// One --vary option: a meshsim option name without its dashes and its values in the order given.
struct Vary {
    std::string name;
    std::vector<std::string> values;
};

// point indexes the points vector; file is a plain name such as "run-2-7.json", resolved against
// the results folder.
struct Run {
    size_t point;
    unsigned long long seed;
    std::string file; /* name inside the output folder */
};

// label joins NAME=value with spaces, e.g. "rate=1 nodes=20". values are appended to the worker's
// command line as --NAME value.
struct Point {
    std::string label;
    std::vector<std::pair<std::string, std::string>> values;
};

/* Every combination of the varied values, the first varying slowest. */
std::vector<Point> grid_points(const std::vector<Vary> &vary)
{
    // Starts from one empty point, so with no --vary the grid has exactly one point. Each Vary
    // multiplies the points by its number of values: a=1,2 then b=x,y gives a=1 b=x, a=1 b=y, a=2
    // b=x, a=2 b=y.
    std::vector<Point> points(1);
    for (const Vary &v : vary) {
        std::vector<Point> next;
        for (const Point &p : points)
            for (const std::string &val : v.values) {
                Point q = p;
                q.values.emplace_back(v.name, val);
                q.label += (q.label.empty() ? "" : " ") + v.name + "=" + val;
                next.push_back(q);
            }
        points.swap(next);
    }
    // Only the no-vary case has an empty label; it gets a readable name for the printed results.
    if (points.size() == 1 && points[0].label.empty())
        points[0].label = "all runs";
    return points;
}

// A word made only of the listed characters is returned as it is. Anything else, including the
// empty string, is wrapped in single quotes, with each embedded quote written as '\'' (close,
// escaped quote, reopen): it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=.,/:@%") == std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// readlink does not NUL-terminate, hence the size - 1 and the explicit terminator. It returns
// empty on failure, and sweep_main then refuses to start workers.
std::string self_path()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    buf[n] = '\0';
    return buf;
}

// Used for --out, so the folder named in the command lines and the manifest still works from
// another working directory. If getcwd fails, the path is returned unchanged.
std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof(buf)) == nullptr)
        return path;
    return std::string(buf) + "/" + path;
}

// Worker argument order: the executable, the user's base options, the varied options, then seed,
// JSON output path, timeline 0 and no-progress. These last four are the options sweep_main refuses
// from the user, because the sweep depends on them.
std::vector<std::string> run_args(const std::string &exe, const std::vector<std::string> &base,
                                  const Point &p, const Run &r, const std::string &dir)
{
    std::vector<std::string> a{exe};
    a.insert(a.end(), base.begin(), base.end());
    for (const auto &v : p.values) {
        a.push_back("--" + v.first);
        a.push_back(v.second);
    }
    a.push_back("--seed");
    a.push_back(std::to_string(r.seed));
    a.push_back("--json");
    a.push_back(dir + "/" + r.file);
    a.push_back("--timeline");
    a.push_back("0");
    a.push_back("--no-progress");
    return a;
}

// fclose is checked as well, because buffered data can fail to reach the file only when it is
// closed.
bool write_text(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Fails if the file cannot be opened or a read error occurs; an empty file reads as an empty
// string.
bool read_text(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Each point's runs are found by scanning the whole run list once per point. The seeds go out as
// doubles, exact because parse_seeds keeps them at most SEED_MAX.
bool write_manifest(const std::string &dir, const std::vector<std::string> &base,
                    const std::vector<Point> &points, const std::vector<Run> &runs)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *args = cJSON_AddArrayToObject(root, "options");
    for (const std::string &a : base)
        cJSON_AddItemToArray(args, cJSON_CreateString(a.c_str()));
    cJSON *pts = cJSON_AddArrayToObject(root, "points");
    for (size_t i = 0; i < points.size(); ++i) {
        cJSON *p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "label", points[i].label.c_str());
        cJSON *vals = cJSON_AddObjectToObject(p, "vary");
        for (const auto &v : points[i].values)
            cJSON_AddStringToObject(vals, v.first.c_str(), v.second.c_str());
        cJSON *rl = cJSON_AddArrayToObject(p, "runs");
        for (const Run &r : runs) {
            if (r.point != i)
                continue;
            cJSON *o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "seed", static_cast<double>(r.seed));
            cJSON_AddStringToObject(o, "file", r.file.c_str());
            cJSON_AddItemToArray(rl, o);
        }
        cJSON_AddItemToArray(pts, p);
    }
    // cJSON_Print returns a new allocation that outlives root, so root is freed first and the text
    // is freed with cJSON_free after writing.
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr)
        return false;
    const bool ok = write_text(dir + "/" + MANIFEST, std::string(text) + "\n");
    cJSON_free(text);
    return ok;
}

/* A file name from the manifest: a plain name inside the folder, nothing else. */
bool plain_name(const std::string &s)
{
    return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

// Rebuilds points and runs from the manifest; its "options" entry is not read, because aggregating
// needs only labels, varied values and file names. Any malformed point or run makes the whole
// manifest rejected.
bool read_manifest(const std::string &dir, std::vector<Point> &points, std::vector<Run> &runs,
                   std::string &err)
{
    std::string text;
    const std::string path = dir + "/" + MANIFEST;
    if (!read_text(path, text)) {
        err = "cannot read the list of runs " + path;
        return false;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *pts = root ? cJSON_GetObjectItemCaseSensitive(root, "points") : nullptr;
    bool ok = cJSON_IsArray(pts);
    // ok is tested before the size, so the loop never runs when "points" is missing or is not an
    // array.
    for (size_t i = 0; ok && i < static_cast<size_t>(cJSON_GetArraySize(pts)); ++i) {
        const cJSON *p = cJSON_GetArrayItem(pts, static_cast<int>(i));
        const cJSON *label = cJSON_GetObjectItemCaseSensitive(p, "label");
        const cJSON *rl = cJSON_GetObjectItemCaseSensitive(p, "runs");
        const cJSON *vary = cJSON_GetObjectItemCaseSensitive(p, "vary");
        if (!cJSON_IsString(label) || !cJSON_IsArray(rl)) {
            ok = false;
            break;
        }
        Point pt;
        pt.label = label->valuestring;
        const cJSON *v = nullptr;
        // "vary" may be missing, since cJSON_ArrayForEach does nothing on null. Non-string members
        // are skipped rather than rejected.
        cJSON_ArrayForEach(v, vary)
        {
            if (cJSON_IsString(v) && v->string != nullptr)
                pt.values.emplace_back(v->string, v->valuestring);
        }
        points.push_back(pt);
        const cJSON *r = nullptr;
        cJSON_ArrayForEach(r, rl)
        {
            const cJSON *seed = cJSON_GetObjectItemCaseSensitive(r, "seed");
            const cJSON *file = cJSON_GetObjectItemCaseSensitive(r, "file");
            // The range is checked before the cast, because converting a negative or too-large
            // double to an unsigned integer is undefined; a fractional seed such as 2.5 is
            // truncated to 2.
            if (!cJSON_IsNumber(seed) || !cJSON_IsString(file) || !plain_name(file->valuestring) ||
                seed->valuedouble < 0 || seed->valuedouble > static_cast<double>(SEED_MAX)) {
                ok = false;
                break;
            }
            // i, the point's position in the manifest, becomes the run's point index, matching
            // points.
            runs.push_back(Run{i, static_cast<unsigned long long>(seed->valuedouble),
                               file->valuestring});
        }
    }
    cJSON_Delete(root);
    if (!ok)
        err = path + ": not a list of runs written by meshsim sweep";
    return ok;
}

/* Runs every run in up to jobs worker processes; ok[i] tells which ended with status 0. */
std::vector<bool> run_all(const std::string &exe, const std::vector<std::string> &base,
                          const std::vector<Point> &points, const std::vector<Run> &runs,
                          const std::string &dir, unsigned jobs, bool tty)
{
    std::vector<bool> ok(runs.size(), false);
    std::map<pid_t, size_t> running;
    size_t next = 0, done = 0;
    // O_CLOEXEC keeps this descriptor out of the executed workers; the duplicate that dup2 makes
    // on stdout does not inherit the flag, so it survives execv.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The loop goes on while runs are left and no stop was asked for, or while children remain, so
    // a stop still reaps every started worker.
    while ((next < runs.size() && !g_sweep_stop) || !running.empty()) {
        while (next < runs.size() && !g_sweep_stop && running.size() < jobs) {
            const std::vector<std::string> a = run_args(exe, base, points[runs[next].point],
                                                        runs[next], dir);
            // argv points into a's strings, which stay alive in the child until execv copies them.
            std::vector<char *> argv;
            for (const std::string &s : a)
                argv.push_back(const_cast<char *>(s.c_str()));
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                // A forked child keeps the parent's handler; resetting it lets SIGINT or SIGTERM
                // end the child before execv instead of only setting the child's copy of the flag.
                std::signal(SIGINT, SIG_DFL);
                std::signal(SIGTERM, SIG_DFL);
                if (devnull >= 0)
                    dup2(devnull, STDOUT_FILENO);
                execv(argv[0], argv.data());
                // Reached only if execv failed; 127 is the shell's "cannot run" status. _exit
                // skips flushing the stdio buffers copied from the parent, so no output is
                // duplicated.
                _exit(127);
            }
            // A fork failure stops new starts through the shared flag; workers already running are
            // still waited for.
            if (pid < 0) {
                std::fprintf(stderr, "meshsim sweep: cannot start a worker: %s\n",
                             std::strerror(errno));
                g_sweep_stop = 1;
                break;
            }
            running[pid] = next++;
        }
        // Happens when no worker could be started, e.g. the first fork failed or a stop came
        // before any start.
        if (running.empty())
            break;
        int status = 0;
        // Waits for any child. EINTR, for example from the stop signal, retries the wait; any
        // other error, such as no children left, ends the loop.
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto it = running.find(pid);
        // A pid not started by this loop is ignored.
        if (it == running.end())
            continue;
        const Run &r = runs[it->second];
        // Only a normal exit with status 0 counts as success; a child killed by a signal is
        // reported with the signal number.
        ok[it->second] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok[it->second])
            std::fprintf(stderr, "meshsim sweep: the run of %s, seed %llu failed (%s %d)\n",
                         points[r.point].label.c_str(), r.seed,
                         WIFEXITED(status) ? "status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        running.erase(it);
        done++;
        // On a terminal, one progress line is rewritten in place with \r; the 40 spaces after the
        // loop wipe it.
        if (tty)
            std::fprintf(stderr, "\rruns done: %zu of %zu   ", done, runs.size());
    }
    if (tty)
        std::fprintf(stderr, "\r%40s\r", "");
    if (devnull >= 0)
        close(devnull);
    return ok;
}

// Adds every numeric member of obj as "prefix.member"; nested objects and other types are skipped,
// and a null obj adds nothing.
void add_numbers(const cJSON *obj, const std::string &prefix, std::map<std::string, double> &out)
{
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, obj)
    {
        if (cJSON_IsNumber(c) && c->string != nullptr)
            out[prefix + "." + c->string] = c->valuedouble;
    }
}

// For each point, runs always equals used + failed + stopped.
struct PointResult {
    size_t runs = 0;     /* listed */
    size_t used = 0;     /* aggregated */
    size_t failed = 0;   /* no summary */
    size_t stopped = 0;  /* ended early */
    std::map<std::string, FigureStats> figures;
};

// A summary that cannot be read or parsed, or that has no "messages" object, counts as failed. One
// marked stopped_early is counted and left out. Every figure name seen in any used run is then
// summarised over the runs that have it, so n can differ between figures.
std::vector<PointResult> aggregate(const std::string &dir, const std::vector<Point> &points,
                                   const std::vector<Run> &runs)
{
    std::vector<PointResult> res(points.size());
    std::vector<std::vector<std::map<std::string, double>>> figs(points.size());
    for (const Run &r : runs) {
        PointResult &pr = res[r.point];
        pr.runs++;
        std::string text;
        cJSON *root = nullptr;
        if (read_text(dir + "/" + r.file, text))
            root = cJSON_Parse(text.c_str());
        if (root == nullptr || !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root, "messages"))) {
            pr.failed++;
            cJSON_Delete(root);
            continue;
        }
        if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "stopped_early"))) {
            pr.stopped++;
            cJSON_Delete(root);
            continue;
        }
        figs[r.point].push_back(run_figures(root));
        pr.used++;
        cJSON_Delete(root);
    }
    for (size_t i = 0; i < points.size(); ++i) {
        std::set<std::string> names;
        for (const auto &f : figs[i])
            for (const auto &kv : f)
                names.insert(kv.first);
        for (const std::string &name : names) {
            std::vector<double> v;
            /* A hop count no message took in a run is a count of 0 there. */
            const bool zero_if_absent = name.compare(0, 5, "hops.") == 0;
            for (const auto &f : figs[i]) {
                auto it = f.find(name);
                if (it != f.end())
                    v.push_back(it->second);
                else if (zero_if_absent)
                    v.push_back(0.0);
            }
            // figures is an ordered map, so figures are printed and written sorted by name.
            res[i].figures[name] = summarize(v);
        }
    }
    return res;
}

// The interval column shows "-" when n < 2, because summarize then sets both bounds to the mean.
void print_results(const std::vector<Point> &points, const std::vector<PointResult> &res)
{
    for (size_t i = 0; i < points.size(); ++i) {
        const PointResult &r = res[i];
        std::printf("\n%s: %zu runs aggregated", points[i].label.c_str(), r.used);
        if (r.failed != 0)
            std::printf(", %zu without a summary", r.failed);
        if (r.stopped != 0)
            std::printf(", %zu stopped early (left out)", r.stopped);
        std::printf("\n  %-28s %12s  %-27s %11s %12s %12s\n", "figure", "mean", "95 % CI of the mean",
                    "sd", "min", "max");
        for (const auto &kv : r.figures) {
            const FigureStats &s = kv.second;
            char ci[64];
            if (s.n >= 2)
                std::snprintf(ci, sizeof(ci), "[%.6g, %.6g]", s.ci_low, s.ci_high);
            else
                std::snprintf(ci, sizeof(ci), "-");
            std::printf("  %-28s %12.6g  %-27s %11.4g %12.6g %12.6g\n", kv.first.c_str(), s.mean, ci,
                        s.stddev, s.min, s.max);
        }
    }
}

// Mirrors print_results: ci95 is a two-number array for n >= 2 and null otherwise; the run counts
// let a reader see how many runs were left out.
bool write_results_json(const std::string &path, const std::vector<Point> &points,
                        const std::vector<PointResult> &res)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *pts = cJSON_AddArrayToObject(root, "points");
    for (size_t i = 0; i < points.size(); ++i) {
        cJSON *p = cJSON_CreateObject();
        cJSON_AddStringToObject(p, "label", points[i].label.c_str());
        cJSON *vals = cJSON_AddObjectToObject(p, "vary");
        for (const auto &v : points[i].values)
            cJSON_AddStringToObject(vals, v.first.c_str(), v.second.c_str());
        cJSON_AddNumberToObject(p, "runs", static_cast<double>(res[i].runs));
        cJSON_AddNumberToObject(p, "aggregated", static_cast<double>(res[i].used));
        cJSON_AddNumberToObject(p, "without_summary", static_cast<double>(res[i].failed));
        cJSON_AddNumberToObject(p, "stopped_early", static_cast<double>(res[i].stopped));
        cJSON *figs = cJSON_AddObjectToObject(p, "figures");
        for (const auto &kv : res[i].figures) {
            const FigureStats &s = kv.second;
            cJSON *f = cJSON_AddObjectToObject(figs, kv.first.c_str());
            cJSON_AddNumberToObject(f, "n", static_cast<double>(s.n));
            cJSON_AddNumberToObject(f, "mean", s.mean);
            if (s.n >= 2) {
                cJSON *ci = cJSON_AddArrayToObject(f, "ci95");
                cJSON_AddItemToArray(ci, cJSON_CreateNumber(s.ci_low));
                cJSON_AddItemToArray(ci, cJSON_CreateNumber(s.ci_high));
            } else {
                cJSON_AddNullToObject(f, "ci95");
            }
            cJSON_AddNumberToObject(f, "sd", s.stddev);
            cJSON_AddNumberToObject(f, "min", s.min);
            cJSON_AddNumberToObject(f, "max", s.max);
        }
        cJSON_AddItemToArray(pts, p);
    }
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr)
        return false;
    const bool ok = write_text(path, std::string(text) + "\n");
    cJSON_free(text);
    return ok;
}

// Removes only the files the runs name, plus the manifest; rmdir then fails quietly if anything
// else remains. It is called only for the folder made by mkdtemp.
void remove_folder(const std::string &dir, const std::vector<Run> &runs)
{
    for (const Run &r : runs)
        unlink((dir + "/" + r.file).c_str());
    unlink((dir + "/" + MANIFEST).c_str());
    rmdir(dir.c_str());
}

}  // namespace

// The two-sided 95 % Student t quantile for df degrees of freedom: the table gives df 1 to 30 at
// index df - 1 (df = 4 gives 2.776). Larger df uses the expansion around the normal 97.5 %
// quantile z. df = 0 returns 0, a case summarize never reaches.
double t95(size_t df)
{
    static const double table[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                                   2.262,  2.228, 2.201, 2.179, 2.160, 2.145, 2.131, 2.120,
                                   2.110,  2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
                                   2.060,  2.056, 2.052, 2.048, 2.045, 2.042};
    if (df == 0)
        return 0.0;
    if (df <= sizeof(table) / sizeof(table[0]))
        return table[df - 1];
    /* Cornish-Fisher expansion around the normal quantile; within 0.001 beyond 30. */
    const double z = 1.959963984540054, d = static_cast<double>(df);
    const double z3 = z * z * z, z5 = z3 * z * z, z7 = z5 * z * z;
    return z + (z3 + z) / (4 * d) + (5 * z5 + 16 * z3 + 3 * z) / (96 * d * d) +
           (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * d * d * d);
}

// Sample standard deviation divides by n - 1, and the interval is the mean ± t95(n - 1) · sd / √n.
// Example: 1, 2, 3 gives mean 2, sq 2, sd 1, half 4.303 / 1.732 = 2.484, interval [-0.484, 4.484].
// With n = 0 the stats stay as default-constructed; with n = 1 both bounds equal the value.
FigureStats summarize(const std::vector<double> &values)
{
    FigureStats s;
    s.n = values.size();
    if (s.n == 0)
        return s;
    double sum = 0;
    s.min = s.max = values[0];
    for (double v : values) {
        sum += v;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    s.mean = sum / static_cast<double>(s.n);
    s.ci_low = s.ci_high = s.mean;
    if (s.n < 2)
        return s;
    double sq = 0;
    for (double v : values)
        sq += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(sq / static_cast<double>(s.n - 1));
    const double half = t95(s.n - 1) * s.stddev / std::sqrt(static_cast<double>(s.n));
    s.ci_low = s.mean - half;
    s.ci_high = s.mean + half;
    return s;
}

// Flattens the four summary sections with add_numbers, then reduces each listed per-node figure to
// its mean and max, e.g. nodes.relayed_mean and nodes.relayed_max. Nodes lacking a figure are left
// out of both, and a figure no node has yields no entry.
std::map<std::string, double> run_figures(const cJSON *summary)
{
    std::map<std::string, double> out;
    for (const char *part : {"messages", "latency_ms", "hops", "medium"})
        add_numbers(cJSON_GetObjectItemCaseSensitive(summary, part), part, out);
    const cJSON *nodes = cJSON_GetObjectItemCaseSensitive(summary, "nodes");
    const int n = cJSON_IsArray(nodes) ? cJSON_GetArraySize(nodes) : 0;
    if (n == 0)
        return out;
    for (const char *name : {"relayed", "network_pdus_sent", "airtime_ms", "duty_cycle", "collisions"}) {
        double sum = 0, max = 0;
        int seen = 0;
        const cJSON *node = nullptr;
        cJSON_ArrayForEach(node, nodes)
        {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(node, name);
            if (!cJSON_IsNumber(v))
                continue;
            sum += v->valuedouble;
            // max starts from the first value found rather than 0, so negative values also give
            // the right maximum.
            max = seen == 0 ? v->valuedouble : std::max(max, v->valuedouble);
            seen++;
        }
        if (seen == 0)
            continue;
        out[std::string("nodes.") + name + "_mean"] = sum / seen;
        out[std::string("nodes.") + name + "_max"] = max;
    }
    return out;
}

int sweep_main(int argc, char **argv)
{
    std::vector<unsigned long long> seeds;
    std::vector<Vary> vary;
    std::vector<std::string> base;
    std::string out_dir, commands, aggregate_dir, json;
    // Defaults to the number of online CPUs, or 1 when sysconf cannot tell.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned long long jobs = cpus > 0 ? static_cast<unsigned long long>(cpus) : 1;
    std::string err;
    // Default seeds 1 to 10; a later --seeds replaces them, because parse_seeds clears its output
    // first.
    parse_seeds("1-10", seeds, err);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the value it returns, so the value is never taken as an option.
        auto need = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "meshsim sweep: %s needs a value\n", a.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help") {
            sweep_usage(stdout);
            // Exits 0 only if the usage text reached stdout.
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EXIT_OUTPUT;
        }
        if (a == "--seeds" || a == "--vary" || a == "--jobs" || a == "--out" || a == "--commands" ||
            a == "--aggregate" || a == "--json") {
            const char *v = need();
            if (v == nullptr)
                return EXIT_BAD_ARGS;
            if (a == "--seeds") {
                if (!parse_seeds(v, seeds, err)) {
                    std::fprintf(stderr, "meshsim sweep: %s\n", err.c_str());
                    return EXIT_BAD_ARGS;
                }
            } else if (a == "--jobs") {
                if (!parse_u64(v, 1, 1024, jobs)) {
                    std::fprintf(stderr,
                                 "meshsim sweep: --jobs must be a whole number from 1 to 1024 (got %s)\n",
                                 v);
                    return EXIT_BAD_ARGS;
                }
            } else if (a == "--vary") {
                const std::string s = v;
                const size_t eq = s.find('=');
                Vary vr;
                // Split at the first '=' only, and empty values are dropped: "rate=1,,2" gives 1,
                // 2, while "rate=" has no values and is refused.
                vr.name = eq == std::string::npos ? std::string() : s.substr(0, eq);
                std::stringstream in(eq == std::string::npos ? std::string() : s.substr(eq + 1));
                std::string item;
                while (std::getline(in, item, ','))
                    if (!item.empty())
                        vr.values.push_back(item);
                static const std::set<std::string> fixed{"seed", "json", "pcap", "timeline",
                                                         "help", "log", "no-progress"};
                // A name starting with '-' is refused, catching "--vary --rate=1,2", because
                // run_args adds the dashes itself.
                if (vr.name.empty() || vr.values.empty() || vr.name.compare(0, 1, "-") == 0) {
                    std::fprintf(stderr, "meshsim sweep: --vary needs NAME=V1,V2,... (got %s)\n", v);
                    return EXIT_BAD_ARGS;
                }
                if (fixed.count(vr.name) != 0) {
                    std::fprintf(stderr, "meshsim sweep: --vary: %s is set by the sweep itself\n",
                                 vr.name.c_str());
                    return EXIT_BAD_ARGS;
                }
                vary.push_back(vr);
            } else {
                // Maps the four remaining path options to the string each one fills.
                std::string &dst = a == "--out" ? out_dir : a == "--commands" ? commands
                                   : a == "--aggregate"           ? aggregate_dir
                                                                  : json;
                dst = v;
            }
            continue;
        }
        // Refused here too, because run_args sets them for every worker; any other argument goes
        // to base and reaches every worker unchanged.
        if (a == "--seed" || a == "--pcap" || a == "--log" || a == "--timeline") {
            std::fprintf(stderr, "meshsim sweep: %s is set by the sweep itself\n", a.c_str());
            return EXIT_BAD_ARGS;
        }
        base.push_back(a);
    }

    std::vector<Point> points;
    std::vector<Run> runs;
    std::string dir;
    bool keep = true;
    // Aggregate mode takes points and runs from the manifest, so it cannot be combined with
    // options that would build new runs.
    if (!aggregate_dir.empty()) {
        if (!base.empty() || !vary.empty() || !commands.empty() || !out_dir.empty()) {
            std::fprintf(stderr, "meshsim sweep: --aggregate takes only --json\n");
            return EXIT_BAD_ARGS;
        }
        dir = aggregate_dir;
        if (!read_manifest(dir, points, runs, err)) {
            std::fprintf(stderr, "meshsim sweep: %s\n", err.c_str());
            return EXIT_BAD_ARGS;
        }
    } else {
        points = grid_points(vary);
        if (points.size() * seeds.size() > RUNS_MAX) {
            std::fprintf(stderr, "meshsim sweep: %zu runs; at most %zu\n",
                         points.size() * seeds.size(), RUNS_MAX);
            return EXIT_BAD_ARGS;
        }
        // Runs are ordered point by point; the file name encodes both, e.g. point 2 with seed 7
        // gives "run-2-7.json", unique because seeds have no duplicates.
        for (size_t p = 0; p < points.size(); ++p)
            for (unsigned long long s : seeds)
                runs.push_back(Run{p, s, "run-" + std::to_string(p) + "-" + std::to_string(s) + ".json"});
        // The command lines run later and elsewhere, so their results need a folder that outlives
        // this process.
        if (!commands.empty() && out_dir.empty()) {
            std::fprintf(stderr, "meshsim sweep: --commands needs --out DIR for the results\n");
            return EXIT_BAD_ARGS;
        }
        if (out_dir.empty()) {
            /* Results of this sweep only: a private folder removed at the end. */
            const char *tmp = std::getenv("TMPDIR");
            // mkdtemp rewrites the trailing XXXXXX in place, hence the writable NUL-terminated
            // copy.
            std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/meshsim-sweep-XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) == nullptr) {
                std::fprintf(stderr, "meshsim sweep: cannot create a folder for the results: %s\n",
                             std::strerror(errno));
                return EXIT_OUTPUT;
            }
            dir = buf.data();
            keep = false;
        } else {
            dir = absolute(out_dir);
            // An existing folder is reused; files with the same names are overwritten. The 0777
            // mode is narrowed by the umask.
            if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "meshsim sweep: cannot create %s: %s\n", dir.c_str(),
                             std::strerror(errno));
                return EXIT_OUTPUT;
            }
        }
        // Written before any run, so the runs produced by --commands can later be aggregated from
        // this folder.
        if (!write_manifest(dir, base, points, runs)) {
            std::fprintf(stderr, "meshsim sweep: cannot write %s/%s\n", dir.c_str(), MANIFEST);
            if (!keep)
                remove_folder(dir, runs);
            return EXIT_OUTPUT;
        }
    }
    // The executable is needed only to start workers or write command lines; aggregate mode works
    // without it.
    const std::string exe = self_path();
    if (aggregate_dir.empty() && exe.empty()) {
        std::fprintf(stderr, "meshsim sweep: cannot find the meshsim executable\n");
        return EXIT_BAD_ARGS;
    }

    // Each line sends the worker's stdout to /dev/null as run_all does; nothing is run in this
    // mode.
    if (!commands.empty()) {
        std::string text;
        for (const Run &r : runs) {
            const std::vector<std::string> a = run_args(exe, base, points[r.point], r, dir);
            for (size_t k = 0; k < a.size(); ++k)
                text += (k ? " " : "") + shell_quote(a[k]);
            text += " >/dev/null\n";
        }
        if (!write_text(commands, text)) {
            std::fprintf(stderr, "meshsim sweep: cannot write the command lines %s\n", commands.c_str());
            return EXIT_OUTPUT;
        }
        std::printf("meshsim sweep: %zu command lines in %s; the results go to %s\n"
                    "aggregate them with: %s sweep --aggregate %s\n",
                    runs.size(), commands.c_str(), dir.c_str(), shell_quote(exe).c_str(),
                    shell_quote(dir).c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EXIT_OUTPUT;
    }

    int status = 0;
    if (aggregate_dir.empty()) {
        std::printf("meshsim sweep: %zu point%s x %zu seed%s = %zu runs, %llu at a time\n",
                    points.size(), points.size() == 1 ? "" : "s", seeds.size(),
                    seeds.size() == 1 ? "" : "s", runs.size(), jobs);
        std::fflush(stdout);
        // Cleared before the handlers are installed, so only a signal during this sweep stops it.
        g_sweep_stop = 0;
        std::signal(SIGINT, on_sweep_signal);
        std::signal(SIGTERM, on_sweep_signal);
        const std::vector<bool> ok = run_all(exe, base, points, runs, dir,
                                             static_cast<unsigned>(jobs), isatty(STDERR_FILENO));
        // Default handling comes back, so a later Ctrl-C during aggregation ends the process at
        // once.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        if (g_sweep_stop)
            std::printf("stopped: the runs not started are left out\n");
        for (bool b : ok)
            if (!b)
                status = EXIT_RUNS_FAILED;
    }
    // Aggregates even after failures or a stop; a run with no summary file counts as failed for
    // its point.
    const std::vector<PointResult> res = aggregate(dir, points, runs);
    // After a stop, runs never started have no summary, so missing summaries set status 4 only
    // when the sweep was not stopped; in aggregate mode every missing summary does.
    for (const PointResult &r : res)
        if (r.failed != 0 && !g_sweep_stop)
            status = EXIT_RUNS_FAILED;
    print_results(points, res);
    if (keep && aggregate_dir.empty())
        std::printf("\nruns: %s\n", dir.c_str());
    if (!json.empty() && !write_results_json(json, points, res)) {
        std::fprintf(stderr, "meshsim sweep: cannot write the aggregate %s\n", json.c_str());
        status = EXIT_OUTPUT;
    }
    // The temporary folder goes only after the results are printed and the JSON is written from
    // the aggregate.
    if (!keep)
        remove_folder(dir, runs);
    // Buffered stdout errors show only at flush, so they are checked last and turn the status into
    // 3.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "meshsim sweep: cannot write the standard output\n");
        status = EXIT_OUTPUT;
    }
    return status;
}

}  // namespace sim
