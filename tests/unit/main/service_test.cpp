#include "main/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/procinfo.hpp"
#include "support/temp_dir.hpp"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

TEST(IsDaemonCommandLineTest, ProgramNameAndFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"/usr/local/bin/kel-varda", "daemon"}, true},
      {{"./kel-varda", "daemon", "extra"}, true},
      {{"kel-varda-1.2", "daemon"}, true},
      {{"/Users/u/kel-varda/build/kel-varda", "daemon"}, true},
      {{"kel-varda"}, false},                   // the menu itself
      {{"kel-varda", "generate-data"}, false},  // a scheduled build
      {{"kel-varda", "Daemon"}, false},
      {{"kel-varda", "daemon2"}, false},
      {{"vim", "/Users/u/.kel-varda/daemon.log"}, false},  // an editor on the log
      {{"/bin/sh", "-c", "cd ~/kel-varda && make", "kel-varda daemon"}, false},
      {{"/opt/kel-varda/bin/kv", "daemon"}, false},  // only the name counts
      {{"tail", "-f", "kel-varda", "daemon"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& a : c.args) text += a + " ";
    SCOPED_TRACE(text);
    EXPECT_EQ(IsDaemonCommandLine(c.args), c.want);
  }
}

class StopSelectionTest : public kv::testing::TempDirTest {
 protected:
  // Starts a process and waits until the process table shows its own command line.
  platform::Child start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& cwd = {}) {
    platform::SpawnOptions opts;
    opts.cwd = cwd;
    opts.nullStdin = true;
    auto child = platform::Spawn(program, args, opts);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().message);
    if (!child) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto info = platform::InspectProcess(child->Pid());
      if (info && info->args.size() == args.size() + 1 && info->args[0] == program) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::move(*child);
  }
  static bool alive(const platform::Child& child, const std::string& program) {
    auto info = platform::InspectProcess(child.Pid());
    return info && !info->args.empty() && info->args[0] == program;
  }
};

// Everything started here lives below this test's own directory, and selection is asked for
// that directory only, so kel-varda processes elsewhere on the machine are never touched.
TEST_F(StopSelectionTest, SignalsOnlyKelVardaDaemons) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "needs " << python;
  const std::string sleeper = "import time\ntime.sleep(600)\n";
  // A stand-in daemon: a program named kel-varda run with the argument "daemon" (python
  // running the script file called "daemon").
  fs::create_directories(dir() / "bin");
  fs::create_symlink(python, dir() / "bin/kel-varda");
  std::ofstream(dir() / "work/daemon") << sleeper;
  const std::string fakeKv = (dir() / "bin/kel-varda").string();
  const std::string daemonLog = (dir() / "home/.kel-varda/daemon.log").string();
  const std::string folder = (dir() / "src/kel-varda").string();

  platform::Child daemon = start(fakeKv, {"daemon"}, (dir() / "work").string());
  platform::Child editor = start(python, {"-c", sleeper, daemonLog});
  platform::Child mention = start(python, {"-c", sleeper, folder, "daemon"});
  platform::Child other = start(fakeKv, {"-c", sleeper});

  const std::string pattern = dir().string();
  EXPECT_EQ(FindDaemonProcesses(pattern), std::vector<int>{daemon.Pid()});
  EXPECT_EQ(FindDaemonProcesses(pattern + "/nothing-matches"), std::vector<int>{});
  EXPECT_EQ(TerminateDaemons(pattern), 1);

  auto ended = daemon.Wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(alive(editor, python));
  EXPECT_TRUE(alive(mention, python));
  EXPECT_TRUE(alive(other, fakeKv));
  // The survivors are killed and reaped by their owners.
}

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
  std::ofstream("config/config.toml") << "secret_id = \"AKIDexampleSecretId0123456789\"\n"
                                         "secret_key = \"exampleSecretKey0123456789abcdef\"\n"
                                         "bucket = \"examplebucket-1250000000\"\n"
                                         "region = \"ap-guangzhou\"\n"
                                         "prefix = \"photo/\"\n"
                                         "enable_web_server = true\n"
                                         "listen_addr = \"localhost:9999\"\n"
                                         "base_path = \"/\"\n"
                                         "test_mode = true\n";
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
