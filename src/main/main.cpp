#include <curl/curl.h>

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "main/generate.hpp"

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc < 2) {
    fmt::print("交互菜单暂不可用，请使用命令: generate-data\n");
    return 1;
  }
  std::string_view command = argv[1];
  if (command == "generate-data") {
    kv::app::generateDataOnly();
    return 0;
  }
  if (command == "daemon") {
    fmt::print("后台服务模式暂不可用\n");
    return 1;
  }
  fmt::print("未知命令: {}\n", command);
  fmt::print("可用命令: generate-data, daemon\n");
  return 1;
}
