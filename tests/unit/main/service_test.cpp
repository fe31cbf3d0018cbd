#include "main/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

class StartServiceTest : public kv::testing::TempDirTest {};

// A catalogue that cannot be built stops the start with the build's error: the menu goes on,
// and no daemon is started.
TEST_F(StartServiceTest, FailedCatalogueBuildStartsNoDaemon) {
  // No process-search tool on PATH: daemons of other tests on this machine stay out of sight,
  // and only a server on the service port could make this tool think one runs.
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  fs::create_directories(dir() / "emptybin");
  ::setenv("PATH", (dir() / "emptybin").c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{savedPath};
  if (isDaemonRunning()) GTEST_SKIP() << "something else answers on localhost:9999";
  fs::create_directories("config");
  kv::testing::spit("config/config.toml", kv::testing::ConfigText());
  ::testing::internal::CaptureStdout();
  Status st = startService();
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "测试模式：找不到数据文件 data/list.json");
  EXPECT_EQ(out,
            "🚀 启动服务...\n"
            "⚠️  数据文件 data/list.json 不存在，先生成数据\n"
            "🧪 测试模式：跳过COS连接，使用现有数据文件\n"
            "❌ 测试模式失败：找不到数据文件 data/list.json\n"
            "请先创建 data/list.json 文件或关闭测试模式\n");
  // A started daemon would have made its folder in this home at once.
  EXPECT_FALSE(fs::exists(dir() / "home/.kel-varda"));
}

}  // namespace
}  // namespace kv::app
