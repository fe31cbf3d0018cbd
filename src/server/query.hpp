#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::server {

// A query component as forms and URLSearchParams encode it, decoded: "+" for a space, then
// %XX escapes. nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> FormDecode(std::string_view s);

// A request's raw query read as forms write it: pairs between "&", each "name=value" or a bare
// name (its value empty), both parts decoded with FormDecode. Empty pairs are no parameter.
// Views `rawQuery`, which must outlive it.
class QueryParams {
 public:
  explicit QueryParams(std::string_view rawQuery);

  // The first value of `name`, as a page's URLSearchParams reads it: nullptr when no pair has
  // that name, a value of nullopt when it is badly escaped.
  const std::optional<std::string>* Find(std::string_view name) const;

  // The raw query without the pairs named `name` (compared decoded, so an escaped spelling of
  // the name goes too), the others as sent and in order, joined by "&".
  std::string Without(std::string_view name) const;

 private:
  struct Pair {
    std::string_view raw;
    std::optional<std::string> name;
    std::optional<std::string> value;
  };
  std::vector<Pair> m_pairs;
};

}  // namespace kv::server
