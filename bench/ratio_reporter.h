// The console report, followed by a summary of every comparison benchmark:
// one whose counters include ratios, named "a:b" (the rate of a over the rate
// of b; 2.0 means a does twice the transactions per second), beside rates,
// named "a/s" (transactions per second). The summary gives the median of each
// of those counters over the benchmark's repetitions, rates as whole numbers.
#ifndef BENCH_RATIO_REPORTER_H
#define BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that the report piped into a file reads as plain text.
    RatioReporter();
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

private:
    using Repetitions = std::vector<double>;
    std::map<std::string, std::map<std::string, Repetitions>> values_;  // benchmark -> counter -> repetitions
};

}  // namespace bench

#endif
