// What preparing one catalogue version costs the daemon: the index (one pass that checks the
// JSON and finds the pictures, folders and months), the details from the picture store, the
// tag over the bytes, and compressing. The catalogue comes from KV_CATALOGUE
// (bench/make_catalogue.py 1000000 PATH writes a million records); the store is made for it
// in a temporary folder, a row for every picture and facts in four in five (as
// bench/make_store_rows.py gives bench_index.sh).
// Each figure is CPU time per whole catalogue.
//   KV_CATALOGUE=/tmp/list-1m.json build/bench/bench_index
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "photos/store.hpp"
#include "platform/json_check.hpp"
#include "platform/mapped_file.hpp"
#include "platform/sendfile.hpp"
#include "server/catalogue_index.hpp"
#include "server/compress.hpp"
#include "server/picture_details.hpp"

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

const kv::server::CatalogueIndex& index() {
  static auto built = kv::server::IndexCatalogue(catalogue().bytes()).index;
  return *built;
}

// Facts as a pass finds them in a large library: capture times over ten years, a few
// cameras, sizes in both orientations; every fifth picture could not be read.
kv::photos::StoredPicture benchRow(std::string_view key, std::uint32_t n) {
  kv::photos::StoredPicture row;
  row.key = std::string(key);
  row.etag = "0123456789abcdef0123456789abcdef";
  row.size = 1000000 + n;
  static const char* const kCameras[][2] = {
      {"Apple", "iPhone 15 Pro"},
      {"Canon", "Canon EOS R5"},
      {"SONY", "ILCE-7M4"},
      {"FUJIFILM", "X-T5"},
      {"", ""},
  };
  if (n % 5 == 4) {
    row.error = "not a picture";
    return row;
  }
  const auto& camera = kCameras[n % 5];
  row.facts.make = camera[0];
  row.facts.model = camera[1];
  const bool portrait = n % 3 == 0;
  row.facts.width = portrait ? 3000 : 4000;
  row.facts.height = portrait ? 4000 : 3000;
  if (n % 7 != 0) {
    row.facts.taken = 1400000000 + static_cast<std::int64_t>((n * 2654435761ULL) % 315360000);
    if (n % 2 == 0) row.facts.offsetMinutes = 480;
  }
  return row;
}

// The store for the catalogue, made once in a folder removed at the end.
const std::string& storePath() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    static const fs::path dir =
        fs::temp_directory_path() / ("kv-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::atexit([] { fs::remove_all(dir); });
    std::string file = (dir / "pictures.db").string();
    auto store = kv::photos::PictureStore::Open(file, kv::photos::PictureStore::Mode::kWrite);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message.c_str());
      std::exit(1);
    }
    std::vector<kv::photos::StoredPicture> rows;
    index().ForEachPicture(catalogue().bytes(),
                           [&](std::uint32_t n, std::string_view key, std::string_view) {
                             rows.push_back(benchRow(key, n));
                           });
    if (auto put = store->Put(rows); !put) {
      std::fprintf(stderr, "%s\n", put.error().message.c_str());
      std::exit(1);
    }
    return file;
  }();
  return path;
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

// What the daemon does for each catalogue version and again while a pass writes: open the
// store, walk its rows and build every picture's details and the timelines.
void BM_BuildDetails(benchmark::State& state) {
  const std::string& path = storePath();
  std::size_t known = 0;
  for (auto _ : state) {
    auto store = kv::photos::PictureStore::Open(path, kv::photos::PictureStore::Mode::kRead);
    if (!store) {
      state.SkipWithError(store.error().message.c_str());
      break;
    }
    auto details = kv::server::PictureDetails::Build(
        index(), catalogue().bytes(), [&](const kv::photos::PictureStore::FactsVisitor& visit) {
          return store->ForEachFacts(visit);
        });
    if (!details) {
      state.SkipWithError(details.error().message.c_str());
      break;
    }
    known = (*details)->Known();
  }
  state.counters["known"] = static_cast<double>(known);
}
BENCHMARK(BM_BuildDetails)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The store's own part of that: the walk over its rows alone.
void BM_WalkStore(benchmark::State& state) {
  const std::string& path = storePath();
  for (auto _ : state) {
    auto store = kv::photos::PictureStore::Open(path, kv::photos::PictureStore::Mode::kRead);
    std::size_t rows = 0;
    if (!store || !store->ForEachFacts([&](std::string_view, const kv::photos::PictureFacts&) {
          ++rows;
          return true;
        })) {
      state.SkipWithError("store walk failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_WalkStore)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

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

// One batch of 30 of the timeline with each picture's details, as the page asks for it.
void BM_DateBatchWithDetails(benchmark::State& state) {
  static auto details = [] {
    auto store = kv::photos::PictureStore::Open(storePath(), kv::photos::PictureStore::Mode::kRead);
    auto built = kv::server::PictureDetails::Build(
        index(), catalogue().bytes(), [&](const kv::photos::PictureStore::FactsVisitor& visit) {
          return store->ForEachFacts(visit);
        });
    return built ? *built : nullptr;
  }();
  std::string_view text = catalogue().bytes();
  std::uint64_t from = 0;
  for (auto _ : state) {
    auto batch =
        index().Batch(text, kv::server::CatalogueView::kDate, "", 0, from, 30, details.get(), true);
    benchmark::DoNotOptimize(batch);
    from = (from + 30) % index().Total();
  }
}
BENCHMARK(BM_DateBatchWithDetails);

}  // namespace
