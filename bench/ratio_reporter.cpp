#include "ratio_reporter.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

uint64_t counter_or_zero(const benchmark::UserCounters &counters, const char *name) {
    const auto found = counters.find(name);
    return found == counters.end() ? 0 : static_cast<uint64_t>(found->second.value);
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &run : runs) {
        if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
        const auto ratio = run.counters.find("ratio");
        if (ratio == run.counters.end()) continue;
        repetitions_[run.benchmark_name()].push_back({ratio->second.value, counter_or_zero(run.counters, "library/s"),
                                                      counter_or_zero(run.counters, "raw/s")});
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    if (repetitions_.empty()) return;
    std::printf("\nlibrary / raw, in alternation (median of %s)\n", "repetitions, by ratio");
    for (auto &[name, repetitions] : repetitions_) {
        std::sort(repetitions.begin(), repetitions.end(),
                  [](const Repetition &a, const Repetition &b) { return a.ratio < b.ratio; });
        const Repetition &median = repetitions[repetitions.size() / 2];
        std::printf("  %-32s ratio %.3f  library %8llu/s  raw %8llu/s\n", name.c_str(), median.ratio,
                    static_cast<unsigned long long>(median.library_per_second),
                    static_cast<unsigned long long>(median.raw_per_second));
    }
    std::fflush(stdout);
}

}  // namespace bench
