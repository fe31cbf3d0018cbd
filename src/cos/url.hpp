#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kv::cos {

// The configured custom domain as a URL prefix without trailing "/" ("https://" added when it
// has no http(s) scheme), or "" when it is blank.
std::string NormalizeDomain(std::string_view domain);

// The prefix of every picture URL; always ends with "/". The custom domain wins, then the
// configured bucket address, then the bucket's default host.
std::string BuildBaseURL(const config::Config& cfg);

// The key with each "/"-separated piece escaped as a URL query component.
std::string EncodeKeyToURL(std::string_view key);

// Appends EncodeKeyToURL(key) to `out`.
void AppendEncodedKey(std::string& out, std::string_view key);

// Query-component escaping: letters, digits and -_.~ stay, space becomes "+", every other
// byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// The request-signing escape: like QueryEscape but a space becomes %20.
std::string SignEscape(std::string_view s);

// The key with each "/"-separated piece escaped for a URL path: like EncodeKeyToURL but a
// space becomes %20, so no server can read it as "+".
std::string EncodeKeyToPath(std::string_view key);

// Where the bucket's own requests go.
struct BucketAddress {
  std::string origin;  // scheme://authority
  std::string host;    // the authority, as sent (and signed) in Host
  std::string path;    // the bucket's path as written, ends with "/" ("/" for the default host)
};

// The configured bucket_url when set, else https:// and the bucket's default host. Errors name
// a bucket_url that is not a usable http(s) address, or a bucket and region that form no host.
Result<BucketAddress> ResolveBucketAddress(const config::Config& cfg);

// The scheme and authority the gallery loads pictures from ("http://host:port", scheme in lower
// case) when that is a plain-http address; "" when pictures come over https. A private bucket's
// pictures come from the bucket address, others from the catalogue's base URL.
std::string HttpPictureOrigin(const config::Config& cfg);

// The bucket's default host "<bucket>.cos.<region>.myqcloud.com"; an error when the bucket
// or region cannot be part of a host name.
Result<std::string> DefaultBucketHost(std::string_view bucket, std::string_view region);

}  // namespace kv::cos
