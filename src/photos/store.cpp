#include "photos/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace kv::photos {
namespace {

// The layout this program writes, kept in the database header's user_version. 0 is a file
// with no layout yet; a newer number is a store written by a newer program, which this one
// must not touch.
constexpr int kSchemaVersion = 1;

// Sized for a million pictures in well under 200 MB:
// - pictures is keyed by the object key as a BLOB, so SQLite orders rows by memcmp, the
//   order the catalogue merges in, and WITHOUT ROWID stores each row once, in the key's
//   b-tree, instead of a rowid table beside a key index.
// - An ETag that is a lowercase MD5 in hex is kept as its 16 bytes (a BLOB); any other ETag
//   as its text. The storage class tells them apart, so every ETag reads back as listed.
// - A camera's make and model are stored once in cameras; a row holds its small id.
// - Unknown values are NULL and zero widths are SQLite's zero-byte integer, so a picture
//   that could not be read costs its key, ETag, size and error text only.
constexpr const char* kSchemaSql =
    "CREATE TABLE cameras ("
    " id INTEGER PRIMARY KEY,"
    " make TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " UNIQUE (make, model));"
    "CREATE TABLE pictures ("
    " key BLOB PRIMARY KEY,"
    " etag BLOB NOT NULL,"
    " size INTEGER NOT NULL,"
    " taken INTEGER,"
    " offset_min INTEGER,"
    " width INTEGER NOT NULL,"
    " height INTEGER NOT NULL,"
    " camera INTEGER,"
    " latitude REAL,"
    " longitude REAL,"
    " error TEXT) WITHOUT ROWID;"
    "CREATE TABLE settings ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " catalogue INTEGER NOT NULL);"
    "INSERT INTO settings (id, catalogue) VALUES (1, 0);";

// Cameras are few (a family owns a handful); an id past this is not one this program wrote.
constexpr std::int64_t kMaxCameraId = 1 << 20;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement however its use ends, so no statement stays active and holds its read
// snapshot, which would keep the writer from reusing the WAL.
class Using {
 public:
  explicit Using(sqlite3_stmt* s) : m_s(s) {}
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;
  ~Using() { sqlite3_reset(m_s); }

 private:
  sqlite3_stmt* m_s;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: its text must read back as it was listed
}

// The 16 bytes of an ETag that is an MD5 in lowercase hex; false for any other ETag.
bool packEtag(std::string_view etag, std::array<unsigned char, 16>& out) {
  if (etag.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hexValue(etag[2 * i]);
    int lo = hexValue(etag[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

void unpackEtag(const unsigned char* bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.resize(32);
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

std::string_view columnBytes(sqlite3_stmt* s, int col) {
  // A zero-length BLOB comes back as a null pointer.
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string_view columnText(sqlite3_stmt* s, int col) {
  const unsigned char* p = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

bool isNull(sqlite3_stmt* s, int col) { return sqlite3_column_type(s, col) == SQLITE_NULL; }

// Binds the bytes themselves: they stay alive and unchanged until the statement has run.
// The pointer is never null, which SQLite would read as NULL instead of an empty value.
int bindBlob(sqlite3_stmt* s, int col, std::string_view bytes) {
  static constexpr char kEmpty = 0;
  return sqlite3_bind_blob64(s, col, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

int bindText(sqlite3_stmt* s, int col, std::string_view text) {
  static constexpr char kEmpty = 0;
  return sqlite3_bind_text64(s, col, text.empty() ? &kEmpty : text.data(), text.size(),
                             SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

struct PictureStore::Impl {
  std::string path;
  // Declared first so it is closed after every statement below is finalized.
  std::unique_ptr<sqlite3, ConnectionCloser> db;

  Statement beginWrite, beginRead, commit, rollback;
  Statement selectKeys, selectFacts, selectCameras, selectCounts;
  Statement insertPicture, deletePicture, findCamera, insertCamera, setCatalogue;

  // Camera ids known to be committed, by cameraKey; ids never change once given.
  std::unordered_map<std::string, std::int64_t> cameraIds;
  // Cameras added by the write under way: forgotten again if it rolls back.
  std::vector<std::string> newCameras;
  std::string cameraKeyScratch;
  // Names by id while facts are read.
  std::vector<std::pair<std::string, std::string>> cameraNames;
  std::string etagScratch;
  PictureFacts factsScratch;

  std::string cause() const {
    std::string text = sqlite3_errmsg(db.get());
    int primary = sqlite3_errcode(db.get()) & 0xff;
    int system = sqlite3_system_errno(db.get());
    if (system != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
      text += ": ";
      text += std::system_category().message(system);
    }
    return text;
  }
  Error fail() const { return Error{cause()}; }

  Status prepare(Statement& out, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return fail();
    }
    out.reset(s);
    return {};
  }

  // Runs a statement that gives no rows (or whose rows do not matter).
  Status run(sqlite3_stmt* s) {
    Using use(s);
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail();
    return {};
  }

  // Runs SQL text that carries no values: the layout and the pragmas.
  Status exec(const char* sql) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    return {};
  }

  Result<std::string> queryText(const char* sql) {
    Statement s;
    KV_TRY(prepare(s, sql));
    Using use(s.get());
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return std::string();
    if (rc != SQLITE_ROW) return fail();
    return std::string(columnText(s.get(), 0));
  }

  Result<int> schemaVersion() {
    KV_TRY_ASSIGN(std::string text, queryText("PRAGMA user_version"));
    return std::atoi(text.c_str());
  }

  Status open(Mode mode, std::chrono::milliseconds busy) {
    int flags = SQLITE_OPEN_NOMUTEX;
    flags |=
        mode == Mode::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db.reset(raw);
    if (raw == nullptr) return Error{sqlite3_errstr(rc)};
    if (rc != SQLITE_OK) return fail();
    auto waitMs = std::clamp<std::chrono::milliseconds::rep>(busy.count(), 0, INT_MAX);
    sqlite3_busy_timeout(raw, static_cast<int>(waitMs));

    // Reading the header first turns a file that is no database into that error, before a
    // pragma could try to write to it.
    KV_TRY_ASSIGN(int version, schemaVersion());
    if (version > kSchemaVersion) {
      return Error{fmt::format("版本 {} 高于本程序支持的版本 {}", version, kSchemaVersion)};
    }
    // Someone else's database is left exactly as it was, journal mode included.
    if (version == 0) KV_TRY(checkEmpty());
    if (mode == Mode::kWrite) {
      // WAL lets the daemon read while a build writes; NORMAL syncs at checkpoints only,
      // which in WAL mode can lose the last commits to a power cut but never corrupts.
      KV_TRY_ASSIGN(std::string journal, queryText("PRAGMA journal_mode=WAL"));
      if (journal != "wal") return Error{fmt::format("无法使用 WAL 模式 ({})", journal)};
      KV_TRY(exec("PRAGMA synchronous=NORMAL"));
      if (version < kSchemaVersion) KV_TRY(migrate());
    } else if (version == 0) {
      return Error{"不是图片信息库"};  // an empty database: no build has made it a store yet
    } else if (version < kSchemaVersion) {
      return Error{fmt::format("版本 {} 低于本程序支持的版本 {}", version, kSchemaVersion)};
    }

    // Preparing every statement now checks the tables are the ones this program reads.
    KV_TRY(prepare(beginWrite, "BEGIN IMMEDIATE"));
    KV_TRY(prepare(beginRead, "BEGIN"));
    KV_TRY(prepare(commit, "COMMIT"));
    KV_TRY(prepare(rollback, "ROLLBACK"));
    KV_TRY(prepare(selectKeys, "SELECT key, etag, size FROM pictures ORDER BY key"));
    KV_TRY(prepare(selectFacts,
                   "SELECT key, taken, offset_min, width, height, camera, latitude, longitude"
                   " FROM pictures WHERE error IS NULL ORDER BY key"));
    KV_TRY(prepare(selectCameras, "SELECT id, make, model FROM cameras"));
    KV_TRY(prepare(selectCounts,
                   "SELECT count(*), count(error), (SELECT catalogue FROM settings)"
                   " FROM pictures"));
    KV_TRY(prepare(insertPicture,
                   "INSERT OR REPLACE INTO pictures (key, etag, size, taken, offset_min, width,"
                   " height, camera, latitude, longitude, error)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    KV_TRY(prepare(deletePicture, "DELETE FROM pictures WHERE key = ?1"));
    KV_TRY(prepare(findCamera, "SELECT id FROM cameras WHERE make = ?1 AND model = ?2"));
    KV_TRY(prepare(insertCamera, "INSERT INTO cameras (make, model) VALUES (?1, ?2)"));
    KV_TRY(prepare(setCatalogue, "INSERT OR REPLACE INTO settings (id, catalogue) VALUES (1, ?1)"));
    return {};
  }

  // A file without this program's layout may still be an empty database, which becomes one.
  Status checkEmpty() {
    KV_TRY_ASSIGN(std::string tables, queryText("SELECT count(*) FROM sqlite_schema"));
    if (tables != "0") return Error{"不是图片信息库"};
    return {};
  }

  // Gives an empty database this program's layout, under the write lock so two builds that
  // start at once do it once. A later layout adds its step from the one before here.
  Status migrate() {
    KV_TRY(exec("BEGIN IMMEDIATE"));
    Status done = [&]() -> Status {
      KV_TRY_ASSIGN(int version, schemaVersion());
      if (version > kSchemaVersion) {
        return Error{fmt::format("版本 {} 高于本程序支持的版本 {}", version, kSchemaVersion)};
      }
      if (version == kSchemaVersion) return {};
      KV_TRY(checkEmpty());
      KV_TRY(exec(kSchemaSql));
      return exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
    }();
    if (done) done = exec("COMMIT");
    if (!done) (void)exec("ROLLBACK");
    return done;
  }

  // Runs `body` in one write transaction: all its changes or none.
  template <class Body>
  Status write(Body body) {
    KV_TRY(run(beginWrite.get()));
    Status done = body();
    if (done) done = run(commit.get());
    if (!done) {
      // A failed statement may already have ended the transaction; then this one fails too.
      if (sqlite3_get_autocommit(db.get()) == 0) (void)run(rollback.get());
      for (const auto& key : newCameras) cameraIds.erase(key);
    }
    newCameras.clear();
    return done;
  }

  const std::string& cameraKey(std::string_view make, std::string_view model) {
    // Length first, so no pair of texts runs into another.
    cameraKeyScratch.clear();
    fmt::format_to(std::back_inserter(cameraKeyScratch), "{}:", make.size());
    cameraKeyScratch.append(make);
    cameraKeyScratch.append(model);
    return cameraKeyScratch;
  }

  Result<std::int64_t> cameraId(const std::string& make, const std::string& model) {
    const std::string& key = cameraKey(make, model);
    if (auto it = cameraIds.find(key); it != cameraIds.end()) return it->second;
    std::int64_t id = 0;
    {
      sqlite3_stmt* s = findCamera.get();
      Using use(s);
      bindText(s, 1, make);
      bindText(s, 2, model);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        id = sqlite3_column_int64(s, 0);
      } else if (rc != SQLITE_DONE) {
        return fail();
      }
    }
    if (id == 0) {
      sqlite3_stmt* s = insertCamera.get();
      bindText(s, 1, make);
      bindText(s, 2, model);
      KV_TRY(run(s));
      id = sqlite3_last_insert_rowid(db.get());
      newCameras.push_back(key);
    }
    cameraIds.emplace(key, id);
    return id;
  }

  Status putRow(const StoredPicture& row) {
    sqlite3_stmt* s = insertPicture.get();
    std::array<unsigned char, 16> packed{};
    bool read = row.error.empty();
    std::optional<std::int64_t> camera;
    if (read && (!row.facts.make.empty() || !row.facts.model.empty())) {
      KV_TRY_ASSIGN(camera, cameraId(row.facts.make, row.facts.model));
    }
    // Binding only fails on an index or a size out of range, which these are not.
    bindBlob(s, 1, row.key);
    if (packEtag(row.etag, packed)) {
      sqlite3_bind_blob(s, 2, packed.data(), static_cast<int>(packed.size()), SQLITE_STATIC);
    } else {
      bindText(s, 2, row.etag);
    }
    sqlite3_bind_int64(s, 3, row.size);
    const PictureFacts& f = row.facts;
    if (read && f.taken) {
      sqlite3_bind_int64(s, 4, *f.taken);
    } else {
      sqlite3_bind_null(s, 4);
    }
    if (read && f.offsetMinutes) {
      sqlite3_bind_int(s, 5, *f.offsetMinutes);
    } else {
      sqlite3_bind_null(s, 5);
    }
    sqlite3_bind_int64(s, 6, read ? f.width : 0);
    sqlite3_bind_int64(s, 7, read ? f.height : 0);
    if (camera) {
      sqlite3_bind_int64(s, 8, *camera);
    } else {
      sqlite3_bind_null(s, 8);
    }
    if (read && f.latitude) {
      sqlite3_bind_double(s, 9, *f.latitude);
    } else {
      sqlite3_bind_null(s, 9);
    }
    if (read && f.longitude) {
      sqlite3_bind_double(s, 10, *f.longitude);
    } else {
      sqlite3_bind_null(s, 10);
    }
    if (read) {
      sqlite3_bind_null(s, 11);
    } else {
      bindText(s, 11, row.error);
    }
    return run(s);
  }

  Status loadCameraNames() {
    cameraNames.clear();
    sqlite3_stmt* s = selectCameras.get();
    Using use(s);
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::int64_t id = sqlite3_column_int64(s, 0);
      if (id < 0 || id > kMaxCameraId) continue;
      auto at = static_cast<std::size_t>(id);
      if (cameraNames.size() <= at) cameraNames.resize(at + 1);
      cameraNames[at].first = columnText(s, 1);
      cameraNames[at].second = columnText(s, 2);
    }
    if (rc != SQLITE_DONE) return fail();
    return {};
  }

  Status forEachKey(const KeyVisitor& visit) {
    sqlite3_stmt* s = selectKeys.get();
    Using use(s);
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string_view etag;
      if (sqlite3_column_type(s, 1) == SQLITE_BLOB && sqlite3_column_bytes(s, 1) == 16) {
        unpackEtag(static_cast<const unsigned char*>(sqlite3_column_blob(s, 1)), etagScratch);
        etag = etagScratch;
      } else {
        etag = columnText(s, 1);
      }
      if (!visit(columnBytes(s, 0), etag, sqlite3_column_int64(s, 2))) return {};
    }
    if (rc != SQLITE_DONE) return fail();
    return {};
  }

  Status scanFacts(const FactsVisitor& visit) {
    KV_TRY(loadCameraNames());
    sqlite3_stmt* s = selectFacts.get();
    Using use(s);
    PictureFacts& f = factsScratch;
    std::int64_t shownCamera = -1;  // the camera whose names f holds
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      f.taken = isNull(s, 1) ? std::nullopt : std::optional(sqlite3_column_int64(s, 1));
      f.offsetMinutes = isNull(s, 2) ? std::nullopt : std::optional(sqlite3_column_int(s, 2));
      f.width = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
      f.height = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
      std::int64_t camera = isNull(s, 5) ? 0 : sqlite3_column_int64(s, 5);
      if (camera != shownCamera) {
        shownCamera = camera;
        auto at = static_cast<std::size_t>(camera);
        if (camera > 0 && at < cameraNames.size()) {
          f.make = cameraNames[at].first;
          f.model = cameraNames[at].second;
        } else {
          f.make.clear();
          f.model.clear();
        }
      }
      f.latitude = isNull(s, 6) ? std::nullopt : std::optional(sqlite3_column_double(s, 6));
      f.longitude = isNull(s, 7) ? std::nullopt : std::optional(sqlite3_column_double(s, 7));
      if (!visit(columnBytes(s, 0), f)) return {};
    }
    if (rc != SQLITE_DONE) return fail();
    return {};
  }

  Status forEachFacts(const FactsVisitor& visit) {
    // The cameras and the pictures are read from one snapshot, so every id a row names was
    // committed with it.
    KV_TRY(run(beginRead.get()));
    Status done = scanFacts(visit);
    if (sqlite3_get_autocommit(db.get()) == 0) {
      Status ended = run(commit.get());
      if (done) done = ended;
    }
    return done;
  }

  Result<StoreCounts> counts() {
    sqlite3_stmt* s = selectCounts.get();
    Using use(s);
    if (sqlite3_step(s) != SQLITE_ROW) return fail();
    auto all = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    StoreCounts c;
    c.failed = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    c.read = all - c.failed;
    c.catalogue = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
    return c;
  }

  Error readError(const Error& e) const {
    return Wrap(e, fmt::format("读取图片信息库 {} 失败", path));
  }
  Error writeError(const Error& e) const {
    return Wrap(e, fmt::format("写入图片信息库 {} 失败", path));
  }
};

PictureStore::PictureStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PictureStore::PictureStore(PictureStore&&) noexcept = default;
PictureStore& PictureStore::operator=(PictureStore&&) noexcept = default;
PictureStore::~PictureStore() = default;

Result<PictureStore> PictureStore::Open(const std::string& path, Mode mode,
                                        std::chrono::milliseconds busy) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (auto ok = impl->open(mode, busy); !ok) {
    return Wrap(ok.error(), fmt::format("打开图片信息库 {} 失败", path));
  }
  return PictureStore(std::move(impl));
}

Status PictureStore::ForEachKey(const KeyVisitor& visit) {
  if (auto ok = m_impl->forEachKey(visit); !ok) return m_impl->readError(ok.error());
  return {};
}

Status PictureStore::ForEachFacts(const FactsVisitor& visit) {
  if (auto ok = m_impl->forEachFacts(visit); !ok) return m_impl->readError(ok.error());
  return {};
}

Status PictureStore::Put(const std::vector<StoredPicture>& rows) {
  if (rows.empty()) return {};
  auto ok = m_impl->write([&]() -> Status {
    for (const auto& row : rows) KV_TRY(m_impl->putRow(row));
    return {};
  });
  if (!ok) return m_impl->writeError(ok.error());
  return {};
}

Status PictureStore::Remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  auto ok = m_impl->write([&]() -> Status {
    sqlite3_stmt* s = m_impl->deletePicture.get();
    for (const auto& key : keys) {
      bindBlob(s, 1, key);
      KV_TRY(m_impl->run(s));
    }
    return {};
  });
  if (!ok) return m_impl->writeError(ok.error());
  return {};
}

Status PictureStore::SetCatalogueCount(std::uint64_t pictures) {
  sqlite3_stmt* s = m_impl->setCatalogue.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(pictures));
  if (auto ok = m_impl->run(s); !ok) return m_impl->writeError(ok.error());
  return {};
}

Result<StoreCounts> PictureStore::Counts() {
  auto c = m_impl->counts();
  if (!c) return m_impl->readError(c.error());
  return c;
}

}  // namespace kv::photos
