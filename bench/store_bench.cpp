// What the picture store costs at a million pictures: the file's size, writing every row in
// batches of 1,000 (once in key order, as a build walks the catalogue, once shuffled), each
// walk a build or the daemon makes over all rows, the counts, and the process's peak memory.
// The rows are generated batch by batch, so the peak is the store's and not the input's.
//   build/bench/bench_store [rows] [directory]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "photos/store.hpp"

namespace {

using kv::photos::PictureStore;
using kv::photos::StoredPicture;

constexpr std::size_t kBatch = 1000;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Picture number `i`: a 40-byte key that sorts with i, an MD5-like ETag, a date in
// 2015-2024, 4000x3000 (a quarter portrait), one of three cameras, GPS on half of them.
void makePicture(std::size_t i, StoredPicture& p) {
  static const char* const kMakes[] = {"Canon", "Apple", "SONY"};
  static const char* const kModels[] = {"Canon EOS R5", "iPhone 13 Pro", "ILCE-7M4"};
  std::uint64_t h = mix(i);
  char key[64];
  std::snprintf(key, sizeof key, "photos/%04zu/%02zu/IMG_%08zu_%08zu.jpg", 2015 + i / 100000,
                1 + i / 8334 % 12, i, static_cast<std::size_t>(h % 100000000));
  p.key = key;
  char etag[40];
  std::snprintf(etag, sizeof etag, "%016llx%016llx", static_cast<unsigned long long>(h),
                static_cast<unsigned long long>(mix(h)));
  p.etag = etag;
  p.size = static_cast<std::int64_t>(2'000'000 + h % 8'000'000);
  p.facts.taken = 1420070400 + static_cast<std::int64_t>(h % (10LL * 365 * 86400));
  p.facts.offsetMinutes = 480;
  bool portrait = h % 4 == 0;
  p.facts.width = portrait ? 3000 : 4000;
  p.facts.height = portrait ? 4000 : 3000;
  p.facts.make = kMakes[h % 3];
  p.facts.model = kModels[h % 3];
  if (h % 2 == 0) {
    p.facts.latitude = 22.0 + static_cast<double>(h % 1000000) / 1e6;
    p.facts.longitude = 113.0 + static_cast<double>(h / 1000000 % 1000000) / 1e6;
  } else {
    p.facts.latitude.reset();
    p.facts.longitude.reset();
  }
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

PictureStore openStore(const std::string& path, PictureStore::Mode mode) {
  auto store = PictureStore::Open(path, mode);
  if (!store) die(store.error().message);
  return std::move(*store);
}

// Writes pictures 0 to rows-1, picture (i * step) mod rows i-th, and reports the time and the
// file. A step of 1 is key order; a large step coprime to rows scatters each batch over the
// whole key range, without an array of the order adding to the peak memory.
void putAll(const std::string& path, std::size_t rows, std::size_t step, const char* name) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto start = std::chrono::steady_clock::now();
  std::uintmax_t walPeak = 0;
  {
    PictureStore store = openStore(path, PictureStore::Mode::kWrite);
    std::vector<StoredPicture> batch(kBatch);
    for (std::size_t at = 0; at < rows; at += kBatch) {
      std::size_t n = std::min(kBatch, rows - at);
      batch.resize(n);
      for (std::size_t j = 0; j < n; ++j) makePicture((at + j) * step % rows, batch[j]);
      if (auto ok = store.Put(batch); !ok) die(ok.error().message);
    }
    if (auto ok = store.SetCatalogueCount(rows); !ok) die(ok.error().message);
    walPeak = std::filesystem::file_size(path + "-wal");
  }
  auto took = std::chrono::steady_clock::now() - start;
  std::printf("put %-9s %8zu rows  %6.2f s  file %6.1f MB  (WAL before close %.1f MB)\n", name,
              rows, seconds(took), static_cast<double>(std::filesystem::file_size(path)) / 1e6,
              static_cast<double>(walPeak) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string path = dir + "/kv-store-bench.db";

  // Near the golden section of the range, so each batch's rows land all over the key range.
  auto step = static_cast<std::size_t>(static_cast<double>(rows) * 0.6180339887) | 1;
  while (std::gcd(step, rows) != 1) step += 2;
  putAll(path, rows, step, "shuffled");
  putAll(path, rows, 1, "in order");

  PictureStore store = openStore(path, PictureStore::Mode::kRead);
  for (int round = 0; round < 3; ++round) {
    std::size_t keys = 0;
    std::int64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    auto ok = store.ForEachKey([&](std::string_view key, std::string_view etag, std::int64_t size) {
      keys += key.size() + etag.size() > 0 ? 1 : 0;
      bytes += size;
      return true;
    });
    if (!ok) die(ok.error().message);
    auto keyTime = std::chrono::steady_clock::now() - start;

    std::size_t facts = 0;
    std::int64_t pixels = 0;
    start = std::chrono::steady_clock::now();
    ok = store.ForEachFacts([&](std::string_view, const kv::photos::PictureFacts& f) {
      facts += f.make.empty() ? 0 : 1;
      pixels += static_cast<std::int64_t>(f.width) * f.height + f.taken.value_or(0);
      return true;
    });
    if (!ok) die(ok.error().message);
    auto factsTime = std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    auto counts = store.Counts();
    if (!counts) die(counts.error().message);
    auto countsTime = std::chrono::steady_clock::now() - start;
    std::printf(
        "ForEachKey %zu rows %.3f s   ForEachFacts %zu rows %.3f s   Counts %llu/%llu/%llu "
        "%.3f s   (checksums %lld %lld)\n",
        keys, seconds(keyTime), facts, seconds(factsTime),
        static_cast<unsigned long long>(counts->read),
        static_cast<unsigned long long>(counts->failed),
        static_cast<unsigned long long>(counts->catalogue), seconds(countsTime),
        static_cast<long long>(bytes), static_cast<long long>(pixels));
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::filesystem::remove(path);
  return 0;
}
