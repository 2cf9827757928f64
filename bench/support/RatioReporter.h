#pragma once

// What every benchmark program here shares: the median of each benchmark, kept so that the
// program can print ratios against a baseline measured in the same run, and a main body that
// repeats every benchmark nine times unless told otherwise.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median" ||
                (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
                m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median real time of a benchmark, or 0 when it did not run.
    double median(const std::string& name) const
    {
        const auto found = m_medians.find(name);
        return found == m_medians.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_medians;
};

// Runs the registered benchmarks with nine repetitions (aggregates only) unless the command
// line sets repetitions. Returns false on unrecognised arguments.
inline bool runBenchmarks(int argc, char** argv, RatioReporter& reporter)
{
    std::vector<char*> arguments(argv, argv + argc);
    static std::string repetitions = "--benchmark_repetitions=9";
    static std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i) {
        repetitionsGiven =
            repetitionsGiven || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
    }
    if (!repetitionsGiven) {
        arguments.insert(arguments.begin() + 1, {repetitions.data(), aggregates.data()});
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace quorvel::bench
