#include "main/generate.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

class GenerateTest : public kv::testing::TempDirTest {
 protected:
  static void writeConfig(bool testMode) {
    kv::testing::spit("config/config.toml", kv::testing::ConfigText("localhost:9999", "/", testMode,
                                                                    "check_connection = false\n"));
  }
  template <class F>
  static std::string printed(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

// The menu's build reports a failure as an error and returns: the menu goes on.
TEST_F(GenerateTest, MenuBuildReturnsTheFailure) {
  writeConfig(true);
  Status st;
  std::string out = printed([&] { st = generateData(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "测试模式：找不到数据文件 data/list.json");
  EXPECT_EQ(out,
            "🔄 立即生成图片列表数据...\n"
            "🧪 测试模式：跳过COS连接，使用现有数据文件\n"
            "❌ 测试模式失败：找不到数据文件 data/list.json\n"
            "请先创建 data/list.json 文件或关闭测试模式\n");

  std::ofstream("data/list.json") << "[]";
  out = printed([&] { st = generateData(); });
  EXPECT_TRUE(st.ok());
  EXPECT_NE(out.find("✅ 测试模式：使用现有数据文件 data/list.json\n"), std::string::npos);
}

// Without a configuration the command writes the default and ends with 0; the menu's build
// and the service's build report the load failure.
TEST_F(GenerateTest, ConfigurationThatDoesNotLoad) {
  CatalogueBuild build;
  std::string out = printed([&] { build = BuildCatalogue(BuildVariant::kCommand); });
  EXPECT_EQ(build.exitStatus, 0);
  ASSERT_FALSE(build.result.ok());
  EXPECT_EQ(build.result.error().message.rfind("加载配置失败: ", 0), 0U);
  EXPECT_TRUE(fs::exists("config/config.toml"));
  EXPECT_NE(out.find("✅ 已生成默认配置文件: config/config.toml\n请编辑配置文件后重新运行程序\n"),
            std::string::npos);

  fs::remove("config/config.toml");
  out = printed([&] { build = BuildCatalogue(BuildVariant::kService); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists("config/config.toml"));
  ASSERT_FALSE(build.result.ok());
  EXPECT_EQ(build.result.error().message.rfind("加载配置失败: ", 0), 0U);
}

TEST_F(GenerateTest, ServiceVariantInTestMode) {
  writeConfig(true);
  Status st;
  std::string out = printed([&] { st = generateDataIfNeeded(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "测试模式：找不到数据文件 data/list.json");
  EXPECT_EQ(out, "🧪 测试模式：跳过COS连接\n");
  // The service variant does not create the data folder in test mode.
  EXPECT_FALSE(fs::exists("data"));
}

}  // namespace
}  // namespace kv::app
