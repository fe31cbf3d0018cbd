// What preparing one catalogue version costs the daemon: the index (one pass that checks the
// JSON and finds the pictures, folders and months), the tag over the bytes, and compressing.
// The catalogue comes from KV_CATALOGUE (bench/make_catalogue.py 1000000 PATH writes a
// million records); each figure is CPU time per whole catalogue.
//   KV_CATALOGUE=/tmp/list-1m.json build/bench/bench_index
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json_check.hpp"
#include "platform/mapped_file.hpp"
#include "platform/sendfile.hpp"
#include "server/catalogue_index.hpp"
#include "server/compress.hpp"

namespace {

const kv::platform::MappedFile& catalogue() {
  static kv::platform::MappedFile file = [] {
    const char* path = std::getenv("KV_CATALOGUE");
    auto mapped = kv::platform::MappedFile::Open(path != nullptr ? path : "data/list.json");
    if (!mapped) {
      std::fprintf(stderr, "%s\n", mapped.error().message.c_str());
      std::exit(1);
    }
    return std::move(*mapped);
  }();
  return file;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(catalogue().bytes().size()));
}

void BM_IndexCatalogue(benchmark::State& state) {
  std::string_view text = catalogue().bytes();
  std::size_t pictures = 0;
  for (auto _ : state) {
    auto indexed = kv::server::IndexCatalogue(text);
    pictures = indexed.index ? indexed.index->Total() : 0;
    benchmark::DoNotOptimize(indexed);
  }
  state.counters["pictures"] = static_cast<double>(pictures);
  setBytes(state);
}
BENCHMARK(BM_IndexCatalogue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// As the daemon does it for each version: copy the file to a private one and map that (the
// pages in the system's cache, but not yet in this process), then index it.
void BM_CopyAndIndexCatalogue(benchmark::State& state) {
  const char* path = std::getenv("KV_CATALOGUE");
  for (auto _ : state) {
    auto mapped = kv::platform::MappedFile::Copy(path != nullptr ? path : "data/list.json");
    if (!mapped) {
      state.SkipWithError(mapped.error().message.c_str());
      break;
    }
    auto indexed = kv::server::IndexCatalogue(mapped->bytes());
    benchmark::DoNotOptimize(indexed);
  }
  setBytes(state);
}
BENCHMARK(BM_CopyAndIndexCatalogue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The syntax check alone, for comparison: the index does the same check in its pass.
void BM_SyntaxCheckOnly(benchmark::State& state) {
  std::string_view text = catalogue().bytes();
  for (auto _ : state) benchmark::DoNotOptimize(kv::platform::IsValidJSON(text));
  setBytes(state);
}
BENCHMARK(BM_SyntaxCheckOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ContentTag(benchmark::State& state) {
  std::string_view text = catalogue().bytes();
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(text));
  setBytes(state);
}
BENCHMARK(BM_ContentTag)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Compress(benchmark::State& state) {
  std::string_view text = catalogue().bytes();
  for (auto _ : state) {
    auto fd = kv::platform::CreateAnonymousFile("");
    if (!fd || !kv::server::GzipCompressTo(text, fd->get())) state.SkipWithError("gzip failed");
  }
  setBytes(state);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);

// One batch of 30 from a million pictures, shuffled: what the I/O thread spends per request.
void BM_RandomBatch(benchmark::State& state) {
  std::string_view text = catalogue().bytes();
  static auto index = kv::server::IndexCatalogue(text).index;
  std::uint64_t from = 0;
  for (auto _ : state) {
    auto batch = index->Batch(text, kv::server::CatalogueView::kRandom, "", 12345, from, 30);
    benchmark::DoNotOptimize(batch);
    from = (from + 30) % index->Total();
  }
}
BENCHMARK(BM_RandomBatch);

}  // namespace
