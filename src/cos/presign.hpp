#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kv::cos {

// A GET address of one object that carries its own signature, for a browser that holds no
// credentials.
struct SignedAddress {
  std::string url;
  std::int64_t expires = 0;  // Unix seconds; the address is refused after it
};

// Signs single-object GET addresses of the configured bucket (its bucket address, never the
// custom domain: the signature covers the host). Copyable and immutable; safe to share.
class ObjectSigner {
 public:
  // Fails when the configuration gives no usable bucket address.
  static Result<ObjectSigner> Create(const config::Config& cfg);

  // The signed address of `key` at `now` (Unix seconds). `imageQuery` (image-processing
  // parameters without values as the address carries them, percent-escaped where a query
  // needs it, such as "imageMogr2/thumbnail/1280x720%3E/format/webp/quality/85", "&"-joined;
  // the caller decides which processing it will pay for) stays in the address as given and is
  // covered by the signature, each piece decoded as the storage decodes it. Addresses are
  // signed for fixed ten-minute
  // steps, so the same request within a step gives the same address and browser caches work;
  // each stays valid for at least 50 minutes after `now`.
  SignedAddress Sign(std::string_view key, std::string_view imageQuery, std::int64_t now) const;

 private:
  ObjectSigner() = default;

  std::string m_origin;
  std::string m_host;
  std::string m_encodedPath;  // the bucket path as written, ends with "/"
  std::string m_decodedPath;  // the same decoded, as the signature covers it
  std::string m_secretId;
  std::string m_secretKey;
};

}  // namespace kv::cos
