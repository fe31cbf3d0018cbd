#pragma once

#include <string>

namespace kv::testing {

// The text of a configuration that loads: an example account and bucket, the gallery on
// `listen` under `base`, in test mode unless `testMode` is false (in test mode no probe or
// listing leaves the machine), then the lines of `extra` (each ending in "\n").
inline std::string ConfigText(const std::string& listen = "localhost:9999",
                              const std::string& base = "/", bool testMode = true,
                              const std::string& extra = {}) {
  std::string text =
      "secret_id = \"AKIDexampleSecretId0123456789\"\n"
      "secret_key = \"exampleSecretKey+/=0123456789abc\"\n"
      "bucket = \"examplebucket-1250000000\"\n"
      "region = \"ap-guangzhou\"\n"
      "prefix = \"photo/\"\n"
      "enable_web_server = true\n";
  text += "listen_addr = \"" + listen + "\"\n";
  text += "base_path = \"" + base + "\"\n";
  text += testMode ? "test_mode = true\n" : "test_mode = false\n";
  text += extra;
  return text;
}

}  // namespace kv::testing
