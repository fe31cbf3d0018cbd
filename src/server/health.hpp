#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "platform/file_version.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The health record.
struct HealthStatus {
  std::string Status = "ok";
  std::string Timestamp;
  std::string Service = "kel-varda-album";
  std::string Version = "1.0.0";
  bool DataFile = false;
  std::optional<cos::ConnectionStatus> COS;
  bool WebServer = false;
};

// Compact JSON of the record, keys in field order, followed by a line feed.
std::string MarshalHealth(const HealthStatus& h);

// One COS check shared by the health requests that arrive while it is pending or running: a
// burst of them makes one request to the bucket, and each gets that check's result.
class SharedCheck {
 public:
  using Check = std::function<cos::ConnectionStatus()>;
  struct Round;  // one check and the requests that share it

  // Joins the check now pending or running, or opens a new one. Called when a request
  // arrives, so requests still queued for a worker count as having arrived.
  std::shared_ptr<Round> Join();

  // The round's result: the first of its requests to get here runs `check`; the others wait
  // for that result. A round takes no new requests once its result is in.
  cos::ConnectionStatus Run(const std::shared_ptr<Round>& round, const Check& check);
  cos::ConnectionStatus Run(const Check& check) { return Run(Join(), check); }

  // How many requests wait for a running check's result.
  std::size_t Waiting() const;

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<Round> m_open;  // the round new requests join; null when none
  std::size_t m_waiting = 0;
};

// The parts of the health record that change at most once a second: the timestamp and
// whether the catalogue exists. A monitor or a benchmark asking thousands of times a second
// then costs one formatting and one file-system look-up a second, not one per request.
class HealthFacts {
 public:
  struct Snapshot {
    std::string timestamp;
    bool dataFile = false;
  };

  // The catalogue's existence comes from `catalogue` (the server's one check of the file);
  // without one, the file is looked up at each refresh.
  explicit HealthFacts(platform::FileVersionCheck* catalogue = nullptr);

  // The facts at `now` (Unix seconds) and `monotonicMillis`: the timestamp of that second,
  // and the catalogue's existence as looked up less than a second before.
  Snapshot At(std::time_t now, std::int64_t monotonicMillis);

  // The whole record without a COS check (MarshalHealth's bytes) for these facts and
  // `webServer`: built once a second and shared by every answer of that second.
  std::shared_ptr<const std::string> Record(std::time_t now, std::int64_t monotonicMillis,
                                            bool webServer);

 private:
  // Brings the facts up to `now`; the caller holds the lock.
  void refresh(std::time_t now, std::int64_t monotonicMillis);

  // Tells this object's records from another's in the threads' caches.
  const std::uint64_t m_id;
  platform::FileVersionCheck* const m_catalogue;
  std::mutex m_mutex;
  std::shared_ptr<const std::string> m_record;  // null when the facts changed since
  bool m_recordWebServer = false;
  std::time_t m_second = -1;
  std::string m_timestamp;
  std::optional<std::int64_t> m_checkedAt;
  bool m_dataFile = false;
};

// How long the health record's COS check may take; past it the record is "degraded" with
// the timeout as the error.
inline constexpr std::chrono::seconds kHealthCheckTimeout{3};

// The health record, its timestamp and the catalogue's existence from `facts`; with the
// connection check on, the COS check runs deferred, bounded by kHealthCheckTimeout and shared
// through `shared` (by default the process's one).
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg,
                  HealthFacts& facts);
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg,
                  SharedCheck& shared, HealthFacts& facts);

}  // namespace kv::server
