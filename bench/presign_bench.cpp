// What one signed picture address costs: the server signs one per picture request on its I/O
// threads, so this must stay in microseconds.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "cos/presign.hpp"

namespace {

kv::config::Config benchConfig() {
  kv::config::Config cfg;
  cfg.SecretId = "AKIDexampleSecretId0123456789";
  cfg.SecretKey = "exampleSecretKey+/=0123456789abc";
  cfg.Bucket = "examplebucket-1250000000";
  cfg.Region = "ap-guangzhou";
  return cfg;
}

void BM_SignThumbnail(benchmark::State& state) {
  auto signer = kv::cos::ObjectSigner::Create(benchConfig());
  const std::string key = "photo/2024/05/旅行 海边/IMG_0001 (1).jpg";
  const std::int64_t now = std::time(nullptr);
  for (auto _ : state) {
    auto address = signer->Sign(key, "imageMogr2/thumbnail/640x/format/webp/quality/80", now);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_SignThumbnail);

void BM_SignViewerRendition(benchmark::State& state) {
  auto signer = kv::cos::ObjectSigner::Create(benchConfig());
  const std::string key = "photo/2024/05/旅行 海边/IMG_0001 (1).jpg";
  const std::int64_t now = std::time(nullptr);
  for (auto _ : state) {
    auto address =
        signer->Sign(key, "imageMogr2/thumbnail/1920x1280%3E/format/webp/quality/85", now);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_SignViewerRendition);

void BM_SignPlain(benchmark::State& state) {
  auto signer = kv::cos::ObjectSigner::Create(benchConfig());
  const std::int64_t now = std::time(nullptr);
  for (auto _ : state) {
    auto address = signer->Sign("photo/2024/05/img_000123.jpg", "", now);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_SignPlain);

}  // namespace
