/*
 * Computes an HMAC-SHA1 request signature in a chain: the validity window is signed with the
 * secret key to derive a signing key, which then signs a text holding a digest of the method,
 * path, parameters and headers. The request has to carry the same values that were signed, or the
 * service arrives at a different signature.
 */
#include "cos/signer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "cos/url.hpp"
#include "platform/text.hpp"

namespace kv::cos {
namespace {

std::string hex(const unsigned char* data, size_t len) {
  return platform::HexEncoded({reinterpret_cast<const char*>(data), len});
}

std::string hmacSha1Hex(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return hex(md, len);
}

std::string sha1Hex(const std::string& msg) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md);
  return hex(md, sizeof md);
}

// Encodes, lower-cases the names and sorts: gives (list of names, name=value pairs).
std::pair<std::string, std::string> canonical(const NameValues& items) {
  // Sorting follows encoding, so the order is that of the encoded names, then values: prefix=img
  // and marker=x give "marker;prefix" and "marker=x&prefix=img". No items give two empty strings.
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(items.size());
  for (const auto& [name, value] : items)
    enc.emplace_back(platform::AsciiLowered(SignEscape(name)), SignEscape(value));
  std::sort(enc.begin(), enc.end());
  std::string list, pairs;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (i > 0) {
      list += ';';
      pairs += '&';
    }
    list += enc[i].first;
    pairs += enc[i].first + "=" + enc[i].second;
  }
  return {list, pairs};
}

}  // namespace

Signature SignRequest(const SignInput& in) {
  Signature s;
  s.keyTime = fmt::format("{};{}", in.startTime, in.endTime);
  // The hex text, not the raw digest, serves as the key of the second HMAC below.
  s.signKey = hmacSha1Hex(in.secretKey, s.keyTime);
  std::tie(s.urlParamList, s.httpParameters) = canonical(in.params);
  std::tie(s.headerList, s.httpHeaders) = canonical(in.headers);
  // Each part ends its own line, so without parameters an empty line remains in their place.
  s.httpString = fmt::format("{}\n{}\n{}\n{}\n", platform::AsciiLowered(in.method), in.path,
                             s.httpParameters, s.httpHeaders);
  s.stringToSign = fmt::format("sha1\n{}\n{}\n", s.keyTime, sha1Hex(s.httpString));
  s.signature = hmacSha1Hex(s.signKey, s.stringToSign);
  s.authorization = fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}"
      "&q-url-param-list={}&q-signature={}",
      in.secretId, s.keyTime, s.keyTime, s.headerList, s.urlParamList, s.signature);
  return s;
}

}  // namespace kv::cos
