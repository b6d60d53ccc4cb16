// The console report, followed by a summary of every benchmark that reports a
// "ratio" counter (library rate / raw rate; 1.0 means the library costs
// nothing on top of a bare send and receive), with its "library/s" and "raw/s".
#ifndef BENCH_RATIO_REPORTER_H
#define BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

private:
    struct Repetition {
        double ratio;
        uint64_t library_per_second;
        uint64_t raw_per_second;
    };
    std::map<std::string, std::vector<Repetition>> repetitions_;  // by benchmark name
};

}  // namespace bench

#endif
