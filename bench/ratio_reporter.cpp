/*
 * Passes benchmark runs on to the console report while collecting the ratio and rate counters of
 * the comparison benchmarks, then prints their medians. ReportRuns adds one value per repetition
 * to values_, and Finalize reads them, so the summary covers just the runs reported before it is
 * called.
 */
#include "ratio_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace bench {

namespace {

bool is_ratio(const std::string &counter) { return counter.find(':') != std::string::npos; }

// The size check asks for at least one character before the suffix, so a counter named just "/s"
// is not a rate.
bool is_rate(const std::string &counter) {
    return counter.size() > 2 && counter.compare(counter.size() - 2, 2, "/s") == 0;
}

// Sorts its own copy, so the stored repetitions keep their order. An even count averages the
// middle two: 1, 2, 4, 10 gives 3. The vector must not be empty, which holds for the ones in
// values_, since each is created by a push_back.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

RatioReporter::RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &run : runs) {
        // Aggregate runs, such as the library's own mean and median, would otherwise count as
        // extra repetitions.
        if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
        const bool compares = std::any_of(run.counters.begin(), run.counters.end(),
                                          [](const auto &counter) { return is_ratio(counter.first); });
        if (!compares) continue;
        auto &counters = values_[run.benchmark_name()];
        for (const auto &[name, counter] : run.counters)
            if (is_ratio(name) || is_rate(name)) counters[name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    if (values_.empty()) return;
    std::printf(
        "\nside by side: median over the repetitions; rates in transactions/s, ratios a:b = rate of a / rate of b\n");
    for (const auto &[benchmark, counters] : values_) {
        std::size_t repetitions = 0;
        for (const auto &entry : counters) repetitions = std::max(repetitions, entry.second.size());
        std::printf("  %s (%zu repetition%s)\n    rates  ", benchmark.c_str(), repetitions,
                    repetitions == 1 ? "" : "s");
        for (const auto &[name, values] : counters)
            if (is_rate(name))
                std::printf("  %s %" PRIu64, name.c_str(), static_cast<uint64_t>(std::llround(median(values))));
        std::printf("\n    ratios ");
        for (const auto &[name, values] : counters)
            if (is_ratio(name)) std::printf("  %s %.3f", name.c_str(), median(values));
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace bench
