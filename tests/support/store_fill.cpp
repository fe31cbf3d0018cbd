// Writes rows into a picture store, for tests that need a daemon with pictures it knows
// without running a pass against a bucket:
//   kv-store-fill STORE_PATH [--catalogue-count N] < rows.jsonl
// Each non-empty line of standard input is one JSON object:
//   {"key": "photo/a.jpg", "etag": "e1", "size": 1234,
//    "taken": "2024-05-03T10:22:11" (or seconds since 1970 read as UTC), "offset": "+08:00"
//    (or minutes east), "width": 4000, "height": 3000, "make": "Canon", "model": "EOS R5",
//    "latitude": 31.2, "longitude": 121.5, "error": "why it could not be read"}
// Only "key" is required; a member that is absent or null stays unknown. All rows go in one
// transaction; then the catalogue count is set when asked. Exits 1 with a message on
// standard error when a line is not such an object or the store fails.
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photos/facts.hpp"
#include "photos/store.hpp"
#include "platform/json_check.hpp"
#include "platform/result.hpp"

namespace {

using kv::Error;
using kv::Result;

// A member's value on a line: a text, a number, or null.
struct Value {
  enum class Kind { kNull, kText, kNumber } kind = Kind::kNull;
  std::string text;
  double number = 0;
};

// The members of one flat JSON object, as the project's scanner reports them: names to texts,
// numbers or null. Nested values and booleans are not rows' values, so they are refused.
struct LineMembers : kv::platform::JSONEvents {
  std::vector<std::pair<std::string, Value>> members;
  std::string name;
  std::string problem;

  void Open(char bracket, std::size_t depth, std::size_t /*at*/) {
    if (depth != 0 || bracket != '{') refuse("expected one object of texts, numbers and null");
  }
  void Name(std::string_view raw, bool escaped, std::size_t /*depth*/) {
    name = escaped ? kv::platform::DecodeJSONString(raw) : std::string(raw);
  }
  void String(std::string_view raw, bool escaped, std::size_t depth) {
    if (depth != 1) return refuse("expected {");
    Value v;
    v.kind = Value::Kind::kText;
    v.text = escaped ? kv::platform::DecodeJSONString(raw) : std::string(raw);
    members.emplace_back(name, std::move(v));
  }
  void Scalar(std::string_view raw, std::size_t depth) {
    if (depth != 1) return refuse("expected {");
    Value v;
    if (raw != "null") {
      auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v.number);
      if (ec != std::errc() || ptr != raw.data() + raw.size()) {
        return refuse("member \"" + name + "\" is not a text, a number or null");
      }
      v.kind = Value::Kind::kNumber;
    }
    members.emplace_back(name, std::move(v));
  }

  void refuse(std::string why) {
    if (problem.empty()) problem = std::move(why);
  }
};

Result<std::vector<std::pair<std::string, Value>>> membersOf(std::string_view line) {
  LineMembers events;
  if (!kv::platform::ScanJSON(line, events)) return Error{"not one well-formed JSON value"};
  if (!events.problem.empty()) return Error{events.problem};
  return std::move(events.members);
}

// "+08:00" or "-03:30" as minutes east.
std::optional<int> parseOffset(std::string_view s) {
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  int h = 0, m = 0;
  if (std::from_chars(s.data() + 1, s.data() + 3, h).ptr != s.data() + 3 ||
      std::from_chars(s.data() + 4, s.data() + 6, m).ptr != s.data() + 6) {
    return std::nullopt;
  }
  return (s[0] == '-' ? -1 : 1) * (h * 60 + m);
}

Result<kv::photos::StoredPicture> rowOf(std::string_view line) {
  auto members = membersOf(line);
  if (!members) return members.error();
  kv::photos::StoredPicture row;
  bool hasKey = false;
  for (auto& [name, v] : *members) {
    const bool text = v.kind == Value::Kind::kText;
    const bool number = v.kind == Value::Kind::kNumber;
    if (v.kind == Value::Kind::kNull) continue;
    auto wrong = [&name = name] { return Error{"member \"" + name + "\" has the wrong type"}; };
    if (name == "key" && text) {
      row.key = std::move(v.text);
      hasKey = true;
    } else if (name == "etag" && text) {
      row.etag = std::move(v.text);
    } else if (name == "size" && number) {
      row.size = static_cast<std::int64_t>(v.number);
    } else if (name == "taken" && text) {
      row.facts.taken = kv::photos::ParseWallTime(v.text);
      if (!row.facts.taken) return Error{"taken is no date: " + v.text};
    } else if (name == "taken" && number) {
      row.facts.taken = static_cast<std::int64_t>(v.number);
    } else if (name == "offset" && text) {
      row.facts.offsetMinutes = parseOffset(v.text);
      if (!row.facts.offsetMinutes) return Error{"offset is not +HH:MM: " + v.text};
    } else if (name == "offset" && number) {
      row.facts.offsetMinutes = static_cast<int>(v.number);
    } else if (name == "width" && number) {
      row.facts.width = static_cast<std::uint32_t>(v.number);
    } else if (name == "height" && number) {
      row.facts.height = static_cast<std::uint32_t>(v.number);
    } else if (name == "make" && text) {
      row.facts.make = std::move(v.text);
    } else if (name == "model" && text) {
      row.facts.model = std::move(v.text);
    } else if (name == "latitude" && number) {
      row.facts.latitude = v.number;
    } else if (name == "longitude" && number) {
      row.facts.longitude = v.number;
    } else if (name == "error" && text) {
      row.error = std::move(v.text);
    } else {
      return wrong();
    }
  }
  if (!hasKey) return Error{"no \"key\""};
  return row;
}

int usage() {
  std::fprintf(stderr, "usage: kv-store-fill STORE_PATH [--catalogue-count N] < rows.jsonl\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc != 2 && argc != 4) return usage();
  std::optional<std::uint64_t> catalogueCount;
  if (argc == 4) {
    std::string_view flag = argv[2], n = argv[3];
    std::uint64_t value = 0;
    if (flag != "--catalogue-count" ||
        std::from_chars(n.data(), n.data() + n.size(), value).ptr != n.data() + n.size()) {
      return usage();
    }
    catalogueCount = value;
  }
  std::vector<kv::photos::StoredPicture> rows;
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto row = rowOf(line);
    if (!row) {
      std::fprintf(stderr, "line %zu: %s\n", number, row.error().message.c_str());
      return 1;
    }
    rows.push_back(std::move(*row));
  }
  auto store = kv::photos::PictureStore::Open(argv[1], kv::photos::PictureStore::Mode::kWrite);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  if (auto put = store->Put(rows); !put) {
    std::fprintf(stderr, "%s\n", put.error().message.c_str());
    return 1;
  }
  if (catalogueCount) {
    if (auto set = store->SetCatalogueCount(*catalogueCount); !set) {
      std::fprintf(stderr, "%s\n", set.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
