#include "cos/presign.hpp"

#include <fmt/format.h>

#include "cos/signer.hpp"
#include "cos/url.hpp"
#include "platform/text.hpp"

namespace kv::cos {
namespace {

// Addresses signed within one step are the same address: a browser that meets a picture again
// finds it in its cache instead of fetching it once per redirect.
constexpr std::int64_t kStepSeconds = 600;
constexpr std::int64_t kLifeSeconds = 3600;
// Tolerates a local clock a little ahead of the service's.
constexpr std::int64_t kLeadSeconds = 60;

}  // namespace

Result<ObjectSigner> ObjectSigner::Create(const config::Config& cfg) {
  KV_TRY_ASSIGN(BucketAddress address, ResolveBucketAddress(cfg));
  ObjectSigner s;
  s.m_decodedPath = platform::PercentDecode(address.path).value_or(address.path);
  s.m_origin = std::move(address.origin);
  s.m_host = std::move(address.host);
  s.m_encodedPath = std::move(address.path);
  s.m_secretId = cfg.SecretId;
  s.m_secretKey = cfg.SecretKey;
  return s;
}

SignedAddress ObjectSigner::Sign(std::string_view key, std::string_view imageQuery,
                                 std::int64_t now) const {
  const std::int64_t step = now - (now % kStepSeconds + kStepSeconds) % kStepSeconds;
  SignInput in;
  in.method = "get";
  in.path = m_decodedPath;
  in.path += key;
  // Image-processing pieces are parameters without a value. The storage decodes a name
  // before it signs it, so "%3E" in the address is signed as ">".
  size_t start = 0;
  while (start < imageQuery.size()) {
    size_t amp = imageQuery.find('&', start);
    if (amp == std::string_view::npos) amp = imageQuery.size();
    if (amp > start) {
      std::string_view piece = imageQuery.substr(start, amp - start);
      in.params.emplace_back(platform::PercentDecode(piece).value_or(std::string(piece)), "");
    }
    start = amp + 1;
  }
  in.headers.emplace_back("host", m_host);
  in.secretId = m_secretId;
  in.secretKey = m_secretKey;
  in.startTime = step - kLeadSeconds;
  in.endTime = step + kLifeSeconds;
  Signature sig = SignRequest(in);

  SignedAddress out;
  out.expires = in.endTime;
  std::string& url = out.url;
  url.reserve(m_origin.size() + m_encodedPath.size() + key.size() * 2 + imageQuery.size() + 220);
  url += m_origin;
  url += m_encodedPath;
  url += EncodeKeyToPath(key);
  url += '?';
  if (!imageQuery.empty()) {
    url += imageQuery;
    url += '&';
  }
  // The signature's fields as query parameters, each value escaped so it reads back unchanged.
  fmt::format_to(std::back_inserter(url),
                 "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}"
                 "&q-url-param-list={}&q-signature={}",
                 SignEscape(m_secretId), SignEscape(sig.keyTime), SignEscape(sig.keyTime),
                 SignEscape(sig.headerList), SignEscape(sig.urlParamList), sig.signature);
  return out;
}

}  // namespace kv::cos
