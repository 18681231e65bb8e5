// The engine against the C library's POSIX regcomp/regexec (REG_EXTENDED)
// and std::regex, on 100 000 generated file names of the kinds jobs leave
// in a slot. Each run tests every name once, asking for the whole match as
// the output-archive step does; the summary prints names tested per second
// and the engine's speed as a multiple of the other two.
#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive/regexp/regexp.h"
#include "bench/regexp/file_names.h"

namespace {

const char* const PATTERNS[] = {"^out", "\\.dat$", "[a-c]+x", "out_[0-9]+\\.txt$",
                                "(a|ab)(c|bcd)(d*)"};
constexpr int PATTERN_COUNT = 5;

// Names matched per engine and pattern, to check the engines agree.
std::map<std::string, long> matched;

void bm_dravo(benchmark::State& state) {
    const char* pattern = PATTERNS[state.range(0)];
    REGEXP* r = nullptr;
    if (re_comp_w(&r, pattern) != 0) {
        state.SkipWithError("re_comp_w failed");
        return;
    }
    long count = 0;
    for (auto _ : state) {
        count = 0;
        for (const char* name : bench_file_names()) {
            REGMATCH m[1];
            count += regexec(r, name, 1, m) == 1;
        }
        benchmark::DoNotOptimize(count);
    }
    matched[std::string("dravo ") + pattern] = count;
    state.SetItemsProcessed(state.iterations() * BENCH_NAME_COUNT);
    regexp_free(r);
}

void bm_posix(benchmark::State& state) {
    const char* pattern = PATTERNS[state.range(0)];
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED) != 0) {
        state.SkipWithError("regcomp failed");
        return;
    }
    long count = 0;
    for (auto _ : state) {
        count = 0;
        for (const char* name : bench_file_names()) {
            regmatch_t m[1];
            count += regexec(&re, name, 1, m, 0) == 0;
        }
        benchmark::DoNotOptimize(count);
    }
    matched[std::string("posix ") + pattern] = count;
    state.SetItemsProcessed(state.iterations() * BENCH_NAME_COUNT);
    regfree(&re);
}

void bm_std(benchmark::State& state) {
    const char* pattern = PATTERNS[state.range(0)];
    std::regex re(pattern, std::regex::extended);
    long count = 0;
    for (auto _ : state) {
        count = 0;
        for (const char* name : bench_file_names()) {
            std::cmatch m;
            count += std::regex_search(name, m, re);
        }
        benchmark::DoNotOptimize(count);
    }
    matched[std::string("std ") + pattern] = count;
    state.SetItemsProcessed(state.iterations() * BENCH_NAME_COUNT);
}

// Keeps the items-per-second figures of every repetition for the summary,
// which takes their median: other work on the machine only slows runs down.
class RECORDING_REPORTER : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, std::vector<double>> rates;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                rates[run.run_name.function_name + "/" + run.run_name.args].push_back(it->second);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double median(const std::string& name) {
        std::vector<double>& v = rates[name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// The three engines one after another for each pattern, so that a slow
// spell of the machine hits them alike.
void register_benchmarks() {
    using FN = void (*)(benchmark::State&);
    const std::pair<const char*, FN> engines[] = {
        {"bm_dravo", bm_dravo}, {"bm_posix", bm_posix}, {"bm_std", bm_std}};
    for (int i = 0; i < PATTERN_COUNT; i++) {
        for (const auto& [name, fn] : engines) {
            benchmark::RegisterBenchmark(name, fn)->Arg(i)->Repetitions(5)->Unit(
                benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    bench_file_names();
    RECORDING_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    bool agree = true;
    printf("\n%-22s %12s %12s %12s %8s %8s %9s\n", "pattern", "dravo/s", "posix/s", "std/s",
           "x posix", "x std", "matched");
    for (int i = 0; i < PATTERN_COUNT; i++) {
        std::string arg = "/" + std::to_string(i);
        double d = reporter.median("bm_dravo" + arg);
        double p = reporter.median("bm_posix" + arg);
        double s = reporter.median("bm_std" + arg);
        if (d == 0 || p == 0 || s == 0) continue;  // filtered out
        const char* pattern = PATTERNS[i];
        long md = matched[std::string("dravo ") + pattern];
        long mp = matched[std::string("posix ") + pattern];
        long ms = matched[std::string("std ") + pattern];
        printf("%-22s %12.0f %12.0f %12.0f %8.2f %8.2f %9ld\n", pattern, d, p, s, d / p, d / s, md);
        if (md != mp || md != ms) {
            printf("  engines disagree: dravo %ld, posix %ld, std %ld\n", md, mp, ms);
            agree = false;
        }
    }
    printf("(names tested per second, median of 5 runs of %d names each)\n", BENCH_NAME_COUNT);
    benchmark::Shutdown();
    return agree ? 0 : 1;
}
