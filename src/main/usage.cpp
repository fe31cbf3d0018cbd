#include "main/usage.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "models/types.hpp"

namespace kv::app {

int runHelp() {
  fmt::print(
      "Kel-Varda：把腾讯云 COS 存储桶中的照片变成本机网页相册\n"
      "\n"
      "用法:\n"
      "  kel-varda                   打开交互菜单（生成目录、配置、服务、定时任务、开机自启）\n"
      "  kel-varda generate-data     生成图片目录 {}，并读取新图片的拍摄时间和尺寸\n"
      "  kel-varda daemon            以后台服务运行：相册网页与每天 03:00 的目录重建\n"
      "  kel-varda start-server      让相册网页可用：通知已运行的后台服务，或在后台启动它\n"
      "  kel-varda share [--reset]   打印分享到手机的链接（--reset 更换分享密钥）\n"
      "  kel-varda help              显示本说明（也可用 -h、--help）\n"
      "  kel-varda --version         显示版本\n"
      "\n"
      "配置文件为当前目录下的 {}（首次运行 generate-data 时生成），\n"
      "日志与状态在 ~/.kel-varda/ 中。\n",
      models::kCataloguePath, config::kConfigPath);
  return 0;
}

int runVersion() {
  fmt::print("kel-varda {}\n", KV_VERSION);
  return 0;
}

}  // namespace kv::app
