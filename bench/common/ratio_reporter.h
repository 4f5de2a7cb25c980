#pragma once

// The console table, followed by the time of each measured benchmark against
// its baseline from the same run: "time" is measured / baseline per
// iteration, "rate" its inverse (what a throughput goal reads). On a busy
// machine, --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// compares medians of runs taken in turns.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Runs of `measured` pair with the run of `baseline` whose name is theirs
// with the prefix `measured` replaced by `baseline`.
struct Baseline {
    std::string measured;
    std::string baseline;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Baseline> pairs)
        : ConsoleReporter(OO_Tabular), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, a benchmark's median stands for it.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const std::string name = run.run_name.str();
            if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
                names_.push_back(name);
            }
            seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Baseline& pair : pairs_) {
            for (const std::string& name : names_) {
                if (name.compare(0, pair.measured.size(), pair.measured) != 0) {
                    continue;
                }
                const std::string baseline = pair.baseline + name.substr(pair.measured.size());
                auto found = seconds_.find(baseline);
                if (found == seconds_.end() || found->second <= 0) {
                    continue;
                }
                const double time = seconds_[name] / found->second;
                std::printf("ratio %s vs %s: time %.3fx, rate %.3fx\n", name.c_str(), baseline.c_str(), time,
                            1.0 / time);
            }
        }
        names_.clear();  // printed once, however often the library finalizes
    }

private:
    std::vector<Baseline> pairs_;
    std::vector<std::string> names_;
    std::map<std::string, double> seconds_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<Baseline> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

// main() that reports each pair's ratio: BENCHMARK_MAIN_WITH_RATIOS({"BM_Ours", "BM_Plain"}, ...)
#define BENCHMARK_MAIN_WITH_RATIOS(...)                                                           \
    int main(int argc, char** argv) { return bench::run_with_ratios(argc, argv, {__VA_ARGS__}); } \
    int main(int, char**)
