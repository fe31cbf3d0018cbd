#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "cos/file_info_list.hpp"
#include "photos/facts.hpp"
#include "photos/metadata.hpp"
#include "photos/store.hpp"
#include "platform/result.hpp"

namespace kv::photos {

// How fetching a range of a picture ended.
enum class FetchOutcome {
  kOk,      // the bytes arrived (fewer where the file ends, none past it)
  kRetry,   // a server error, a time-out or no answer: worth asking again after a pause
  kDenied,  // the service refuses to give the picture (403)
  kGone,    // the picture has left the bucket since the listing (404)
  kFailed,  // any other refusal: not worth asking again in this pass
};

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::kOk;
  std::string error;  // the cause, for every outcome but kOk
};

// Fetches byte ranges of the bucket's pictures. Each worker of a pass has its own, so one
// fetcher keeps one connection and is used by one thread at a time.
class RangeFetcher {
 public:
  virtual ~RangeFetcher() = default;
  // Replaces `out` with bytes [offset, offset + length) of object `key` (length > 0), giving up
  // after `timeout`.
  virtual FetchResult Fetch(std::string_view key, std::uint64_t offset, std::size_t length,
                            std::chrono::milliseconds timeout, std::string& out) = 0;
};

// Makes one fetcher per worker; called on the worker's own thread.
using FetcherFactory = std::function<std::unique_ptr<RangeFetcher>()>;

// Reads what a picture says about itself from its bytes: ReadPictureFacts, or a stand-in.
// Must be safe to call from several threads at once.
using FactsReader = std::function<Result<PictureFacts>(ByteSource&, const ReadLimits&)>;

// What one pass may spend.
struct PassOptions {
  std::size_t workers = 64;  // pictures read at the same time, at most
  std::size_t firstRead = std::size_t{64} * 1024;
  std::chrono::milliseconds requestTimeout{10'000};
  std::chrono::milliseconds pictureDeadline{30'000};
  // Pauses before asking again after a retryable failure; their number is the number of
  // retries.
  std::vector<std::chrono::milliseconds> retryPauses = {std::chrono::milliseconds(200),
                                                        std::chrono::milliseconds(400),
                                                        std::chrono::milliseconds(800)};
  // Results are committed every `batchRows` rows or `batchInterval`, whichever comes first.
  std::size_t batchRows = 500;
  std::chrono::milliseconds batchInterval{1000};
  // When this many pictures could not be fetched (for another reason than having left the
  // bucket) before any was read, the pass stops: the bucket gives nothing this time. 0: never.
  std::size_t giveUpAfter = 100;
  bool showProgress = false;  // the progress line on standard error
};

// What a pass did.
struct PassCounts {
  std::uint64_t pictures = 0;  // distinct image records in the catalogue
  std::uint64_t toRead = 0;    // new or changed since the store last saw them
  std::uint64_t read = 0;      // stored with their facts
  std::uint64_t failed = 0;    // stored with the reason they could not be parsed
  std::uint64_t skipped = 0;   // not stored this time: denied, gone, failed fetches, time-outs
  std::uint64_t denied = 0;    // of the skipped: refused by the service (403)
  std::uint64_t gone = 0;      // of the skipped: no longer in the bucket (404)
  std::uint64_t removed = 0;   // store rows of pictures no longer in the catalogue
  bool gaveUp = false;         // stopped after giveUpAfter unfetchable pictures
};

// One pass over an open store: the image records of `files` that the store holds for no or
// another ETag or size are read, with up to `options.workers` threads, each with its own
// fetcher; the results are committed in batches, so an interrupted pass keeps what it has
// committed; rows of keys that are no longer images of the catalogue are removed. A picture
// that could not be fetched is not stored (it is asked for again next time); one that could
// not be parsed is stored with its error (not read again until it changes). Prints the
// announcement of a large pass, the summary of a pass that read anything and the warnings of
// refused or given-up reads on standard output; the progress line on standard error when
// asked. Fails only when the store fails, with the store's error; what was committed stays.
Result<PassCounts> RunPass(PictureStore& store, const cos::FileInfoList& files,
                           const FetcherFactory& fetchers, const FactsReader& reader,
                           const PassOptions& options = {});

// Fetchers of the configured bucket: each with its own client, signed GETs with a Range header.
FetcherFactory BucketFetchers(const config::Config& cfg);

// The catalogue build's reading of picture heads, after the catalogue is written: opens
// data/pictures.db and runs the pass with the bucket's fetchers and the metadata reader,
// showing progress when standard error is a terminal. Never fails: a store that cannot be
// opened or fails midway is reported on standard output and the pass is left.
void ReadCatalogueMetadata(const config::Config& cfg, const cos::FileInfoList& files);

}  // namespace kv::photos
