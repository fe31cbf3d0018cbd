#include "server/health.hpp"

#include <atomic>
#include <ctime>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "models/types.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/localtime.hpp"
#include "server/catalogue.hpp"

namespace kv::server {
namespace {

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// True when a file-system entry of any kind exists at the catalogue's path.
bool catalogueExists(platform::FileVersionCheck* check = nullptr) {
  auto st = check != nullptr ? check->Current() : platform::Stat(models::kCataloguePath);
  return st && st->has_value();
}

}  // namespace

std::string MarshalHealth(const HealthStatus& h) {
  std::string out = "{\"status\":";
  models::AppendJSONString(out, h.Status);
  out += ",\"timestamp\":";
  models::AppendJSONString(out, h.Timestamp);
  out += ",\"service\":";
  models::AppendJSONString(out, h.Service);
  out += ",\"version\":";
  models::AppendJSONString(out, h.Version);
  out += ",\"dataFileExists\":";
  appendBool(out, h.DataFile);
  if (h.COS) {
    const cos::ConnectionStatus& c = *h.COS;
    out += ",\"cos\":{\"connected\":";
    appendBool(out, c.Connected);
    if (!c.ErrorMessage.empty()) {
      out += ",\"errorMessage\":";
      models::AppendJSONString(out, c.ErrorMessage);
    }
    if (c.ResponseTime != 0) out += fmt::format(",\"responseTime\":{}", c.ResponseTime);
    out += ",\"bucket\":";
    models::AppendJSONString(out, c.Bucket);
    out += ",\"region\":";
    models::AppendJSONString(out, c.Region);
    out += "}";
  }
  out += ",\"webServer\":";
  appendBool(out, h.WebServer);
  out += "}\n";
  return out;
}

struct SharedCheck::Round {
  std::mutex mutex;
  bool started = false;
  std::promise<cos::ConnectionStatus> promise;
  std::shared_future<cos::ConnectionStatus> result = promise.get_future().share();
};

std::shared_ptr<SharedCheck::Round> SharedCheck::Join() {
  std::lock_guard lock(m_mutex);
  if (!m_open) m_open = std::make_shared<Round>();
  return m_open;
}

cos::ConnectionStatus SharedCheck::Run(const std::shared_ptr<Round>& round, const Check& check) {
  bool runIt = false;
  {
    std::lock_guard lock(round->mutex);
    runIt = !std::exchange(round->started, true);
  }
  if (!runIt) {
    {
      std::lock_guard lock(m_mutex);
      ++m_waiting;
    }
    round->result.wait();
    {
      std::lock_guard lock(m_mutex);
      --m_waiting;
    }
    return round->result.get();
  }
  // Whichever request of the round gets a worker first runs the check, so waiters never
  // hold every worker while the one that would answer them is queued.
  auto close = [&] {
    std::lock_guard lock(m_mutex);
    if (m_open == round) m_open.reset();
  };
  try {
    cos::ConnectionStatus st = check();
    close();
    round->promise.set_value(st);
    return st;
  } catch (...) {
    close();
    round->promise.set_exception(std::current_exception());
    throw;
  }
}

std::size_t SharedCheck::Waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

HealthFacts::HealthFacts(platform::FileVersionCheck* catalogue)
    : m_id([] {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1);
      }()),
      m_catalogue(catalogue) {}

void HealthFacts::refresh(std::time_t now, std::int64_t monotonicMillis) {
  if (now != m_second) {
    m_timestamp = platform::FormatRFC3339Local(now);
    m_second = now;
    m_record.reset();
  }
  if (!m_checkedAt || monotonicMillis - *m_checkedAt >= 1000 || monotonicMillis < *m_checkedAt) {
    bool exists = catalogueExists(m_catalogue);
    if (exists != m_dataFile) m_record.reset();
    m_dataFile = exists;
    m_checkedAt = monotonicMillis;
  }
}

HealthFacts::Snapshot HealthFacts::At(std::time_t now, std::int64_t monotonicMillis) {
  std::lock_guard lock(m_mutex);
  refresh(now, monotonicMillis);
  return {m_timestamp, m_dataFile};
}

std::shared_ptr<const std::string> HealthFacts::Record(std::time_t now,
                                                       std::int64_t monotonicMillis,
                                                       bool webServer) {
  // Each thread keeps the record it last took. While that is still the record of this second,
  // with the catalogue looked up less than a second before, it answers without the lock the
  // server's threads would otherwise take turns at for every request.
  struct Taken {
    std::uint64_t owner = 0;
    std::time_t second = -1;
    std::int64_t checkedAt = 0;
    bool webServer = false;
    std::shared_ptr<const std::string> record;
  };
  thread_local Taken taken;
  if (taken.owner == m_id && taken.second == now && taken.webServer == webServer &&
      monotonicMillis >= taken.checkedAt && monotonicMillis - taken.checkedAt < 1000) {
    return taken.record;
  }
  std::lock_guard lock(m_mutex);
  refresh(now, monotonicMillis);
  if (!m_record || m_recordWebServer != webServer) {
    HealthStatus h;
    h.Timestamp = m_timestamp;
    h.DataFile = m_dataFile;
    h.WebServer = webServer;
    m_record = std::make_shared<const std::string>(MarshalHealth(h));
    m_recordWebServer = webServer;
  }
  taken = {m_id, m_second, *m_checkedAt, webServer, m_record};
  return m_record;
}

void HandleHealth(Response& resp, const Request& req, const config::Config& cfg,
                  HealthFacts& facts) {
  static SharedCheck processCheck;
  HandleHealth(resp, req, cfg, processCheck, facts);
}

void HandleHealth(Response& resp, const Request& req, const config::Config& cfg,
                  SharedCheck& shared, HealthFacts& facts) {
  resp.Set("Content-Type", "application/json; charset=utf-8");
  // The record names the bucket and, with the COS check on, each read costs a signed request:
  // only pages of this machine may read it across origins, as with the catalogue. Monitors
  // and the menu's probe send no Origin and are not affected.
  auto finishHeaders = [origin = std::string(req.Header("Origin"))](Response& r) {
    r.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    AllowLocalOrigin(r, origin);
    r.status = 200;
  };
  const bool checkCOS = cfg.CheckConnection && !cfg.TestMode;
  if (!checkCOS) {
    // Every answer of a second without the COS check is the same record: share its bytes.
    finishHeaders(resp);
    resp.AppendShared(
        facts.Record(std::time(nullptr), platform::MonotonicMillis(), cfg.EnableWebServer));
    return;
  }
  HealthStatus h;
  auto snapshot = facts.At(std::time(nullptr), platform::MonotonicMillis());
  h.Timestamp = std::move(snapshot.timestamp);
  h.DataFile = snapshot.dataFile;
  h.WebServer = cfg.EnableWebServer;
  auto finish = [finishHeaders](Response& r, const HealthStatus& record) {
    finishHeaders(r);
    r.AppendOwned(MarshalHealth(record));
  };
  if (checkCOS) {
    // The COS check waits on the network: run it off the I/O threads.
    auto round = shared.Join();
    resp.Defer(Response::Blocking::kNetwork,
               [h, &cfg, &shared, round, finish](Response& r) mutable {
                 h.COS = shared.Run(round, [&cfg] {
                   cos::Client client = cos::CreateClient(cfg);
                   // A monitor asks again soon; a bucket that hangs must not hold it for the
                   // transfer limits of a catalogue build.
                   client.SetRequestTimeout(kHealthCheckTimeout);
                   return cos::CheckConnection(client, cfg);
                 });
                 if (!h.COS->Connected) h.Status = "degraded";
                 finish(r, h);
               });
    return;
  }
  finish(resp, h);
}

}  // namespace kv::server
