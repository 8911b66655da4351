// Prints Google Benchmark's usual table, keeps each benchmark's result, and afterwards
// the ratios between pairs of them, so that every figure of a comparison comes from the
// same run on the same machine.
#ifndef TOVRIN_BENCH_SYSTEM_RATIOS_H
#define TOVRIN_BENCH_SYSTEM_RATIOS_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    struct Result
    {
        double seconds = 0; // real time per iteration
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // With repetitions the median stands for the benchmark; otherwise the run.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            Result& out = mResults[r.run_name.function_name];
            if (!median && mMedian[r.run_name.function_name])
                continue;
            mMedian[r.run_name.function_name] = median;
            out.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto& c : r.counters)
                out.counters[c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const Result* find(const std::string& name) const
    {
        const auto it = mResults.find(name);
        return it == mResults.end() ? nullptr : &it->second;
    }

    // "what: numerator / denominator = ratio (target)", or a note when one is missing.
    // counter empty: compares the times; else that counter of each.
    void printRatio(const char* what, const std::string& numerator, const std::string& denominator,
                    const char* target, const std::string& counter = std::string()) const
    {
        const Result* n = find(numerator);
        const Result* d = find(denominator);
        auto value = [&](const Result* r) {
            if (counter.empty())
                return r->seconds;
            const auto it = r->counters.find(counter);
            return it == r->counters.end() ? 0.0 : it->second;
        };
        if (!n || !d || value(d) == 0) {
            std::printf("%-48s n/a (%s or %s did not run)\n", what, numerator.c_str(),
                        denominator.c_str());
            return;
        }
        std::printf("%-48s %8.3fx   (target %s)\n", what, value(n) / value(d), target);
    }

private:
    std::map<std::string, Result> mResults;
    std::map<std::string, bool> mMedian;
};

#endif
