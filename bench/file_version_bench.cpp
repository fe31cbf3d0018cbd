// What asking for a file's version costs on the request path: a plain look-up against the
// file version check, watched and looking now and then, from one and from several threads.
//   bench_file_version [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_version.hpp"
#include "platform/fs.hpp"

namespace {

// One file in a folder of its own, made once for the whole run.
const std::string& filePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/kv-bench-version-XXXXXX";
    std::string dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::string p = dir + "/list.json";
    std::ofstream(p) << "[]";
    return p;
  }();
  return path;
}

void BM_Stat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kv::platform::Stat(filePath()));
}
BENCHMARK(BM_Stat)->ThreadRange(1, 8)->UseRealTime();

// Shared by the threads of one run, as the server's threads share the check.
std::unique_ptr<kv::platform::FileVersionCheck> g_check;

void checkRun(benchmark::State& state, kv::platform::FileVersionPolicy policy) {
  if (state.thread_index() == 0) {
    g_check = std::make_unique<kv::platform::FileVersionCheck>(filePath(), policy);
    (void)g_check->Current();
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_check->Current());
  if (state.thread_index() == 0) {
    state.counters["watching"] = g_check->Watching() ? 1 : 0;
  }
}

void BM_CheckWatched(benchmark::State& state) {
  checkRun(state, {true, std::chrono::milliseconds(0)});
}
BENCHMARK(BM_CheckWatched)->ThreadRange(1, 8)->UseRealTime();

void BM_CheckLookingEverySecond(benchmark::State& state) {
  checkRun(state, {false, std::chrono::milliseconds(1000)});
}
BENCHMARK(BM_CheckLookingEverySecond)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
