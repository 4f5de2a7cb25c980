// Nanoseconds per record of pivrel_run_log, synchronous and asynchronous,
// against plain fprintf of the same line to a file in the same run.
#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "ratio_reporter.h"
#include "utility/log_switch.h"

namespace {

const int kIterations = 200000;

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/pivrel_log_bench_XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void run_log(benchmark::State& state, PIVREL_LOG_WRITE_MODE mode) {
    ScratchDir dir;
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(dir.path(), config);
    for (PIVREL_LOG_TYPE_CONFIG& type : config.log_type_config) {
        type.write_mode = mode;
        type.file_size = 64;
    }
    if (!pivrel_log_init(config)) {
        state.SkipWithError("pivrel_log_init failed");
        return;
    }
    pivrel_log_disable(DEBUG_LOG_TYPE);  // one line per call, as with fprintf
    int i = 0;
    for (auto _ : state) {
        pivrel_run_log(DBG_LEVEL, "bench/pivrel/log_bench.cpp", "run_log", 42,
                       "handle exchange key message begin %d %s", ++i, "peer 127.0.0.1");
    }
    pivrel_log_exit();  // after the loop: not timed
}

void BM_RunLogSync(benchmark::State& state) { run_log(state, SYNC_WRITE_MODE); }

void BM_RunLogAsyn(benchmark::State& state) { run_log(state, ASYN_WRITE_MODE); }

// The same line, timestamp text included, written with fprintf; flushed after
// each line when state.range(0) is 1, as the synchronous log does.
void BM_PlainFprintf(benchmark::State& state) {
    ScratchDir dir;
    FILE* file = std::fopen((dir.path() + "/plain.log").c_str(), "ab");
    if (file == nullptr) {
        state.SkipWithError("fopen failed");
        return;
    }
    const bool flush = state.range(0) == 1;
    int i = 0;
    for (auto _ : state) {
        std::fprintf(file,
                     "2024-03-05 14:07:09.042 GMT+08:00 Tue |    Debug | T%010u | %s:%s:%05d | "
                     "handle exchange key message begin %d %s\n",
                     static_cast<unsigned>(pthread_self()), "bench/pivrel/log_bench.cpp", "run_log", 42, ++i,
                     "peer 127.0.0.1");
        if (flush) {
            std::fflush(file);
        }
    }
    std::fclose(file);
}

}  // namespace

BENCHMARK(BM_PlainFprintf)->Arg(0)->Arg(1)->Iterations(kIterations);
BENCHMARK(BM_RunLogSync)->Iterations(kIterations);
BENCHMARK(BM_RunLogAsyn)->Iterations(kIterations);

// Asynchronous and synchronous records against the same line written with
// buffered fprintf; the synchronous log flushes each line, so against that too.
BENCHMARK_MAIN_WITH_RATIOS({"BM_RunLogAsyn", "BM_PlainFprintf/0"}, {"BM_RunLogSync", "BM_PlainFprintf/1"});
