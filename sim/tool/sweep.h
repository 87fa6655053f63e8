/*
 * meshsim sweep: one scenario over many seeds (and a grid of option values), run in
 * parallel worker processes or written out as command lines for a batch system, with
 * every figure of the runs' JSON summaries aggregated per grid point: mean, standard
 * deviation and the 95 % confidence interval of the mean (Student's t).
 */
#ifndef SIM_SWEEP_H
#define SIM_SWEEP_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct cJSON;

namespace sim {

/* Two-sided 95 % quantile of Student's t with df degrees of freedom (df >= 1). */
double t95(size_t df);

struct FigureStats {
    size_t n = 0;
    double mean = 0;
    double stddev = 0;   /* sample standard deviation (n - 1) */
    double ci_low = 0;   /* 95 % confidence interval of the mean */
    double ci_high = 0;
    double min = 0;
    double max = 0;
};

FigureStats summarize(const std::vector<double> &values);

/* The figures of one run's JSON summary, by dotted name: every number under
 * "messages", "latency_ms", "hops" and "medium", and over the nodes the mean and the
 * largest relayed count, airtime and duty cycle, and the collisions. */
std::map<std::string, double> run_figures(const cJSON *summary);

/* `meshsim sweep ...` with argv[0] == "sweep"; returns the exit status. */
int sweep_main(int argc, char **argv);

}  // namespace sim

#endif
