#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kv::cos {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// What a request signature covers. Parameter and header values are given decoded.
struct SignInput {
  std::string method;  // any case: "GET", "HEAD"
  std::string path;    // decoded URI path, "/" for bucket operations
  NameValues params;   // query parameters to sign
  NameValues headers;  // headers to sign
  std::string secretId;
  std::string secretKey;
  std::int64_t startTime = 0;  // validity window, Unix seconds
  std::int64_t endTime = 0;
};

// The pieces of a signature, kept apart so each step can be checked.
struct Signature {
  std::string keyTime;
  std::string signKey;
  std::string urlParamList;
  std::string httpParameters;
  std::string headerList;
  std::string httpHeaders;
  std::string httpString;
  std::string stringToSign;
  std::string signature;
  std::string authorization;  // the Authorization header value
};

// Signs a request with the q-sign-algorithm=sha1 scheme.
Signature SignRequest(const SignInput& in);

}  // namespace kv::cos
