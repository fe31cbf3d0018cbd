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

// The bucket's default host "<bucket>.cos.<region>.myqcloud.com"; an error when the bucket
// or region cannot be part of a host name.
Result<std::string> DefaultBucketHost(std::string_view bucket, std::string_view region);

}  // namespace kv::cos
