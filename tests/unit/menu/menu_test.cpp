#include "menu/menu.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/config_text.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace kv::menu {
namespace {

namespace fs = std::filesystem;

TEST(BackgroundStatusText, JoinsThePartsOfEveryCombination) {
  struct Case {
    bool autoStart, running, scheduled;
    const char* want;
  };
  const Case cases[] = {
      {false, false, false, "无后台任务 ❌"},
      {false, false, true, "定时任务已配置❌"},
      {false, true, false, "仅Web服务运行中⚠️"},
      {false, true, true, "定时任务运行中✅"},
      {true, false, false, "开机自启✅"},
      {true, false, true, "开机自启✅, 定时任务已配置❌"},
      {true, true, false, "开机自启✅, 仅Web服务运行中⚠️"},
      {true, true, true, "开机自启✅, 定时任务运行中✅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.autoStart << c.running << c.scheduled);
    EXPECT_EQ(BackgroundStatusText(c.autoStart, c.running, c.scheduled), c.want);
  }
}

TEST(DataReadyText, GivesKilobytesBelowOneMegabyteAndMegabytesFromThere) {
  struct Case {
    std::int64_t size;
    const char* unit;
  };
  const Case cases[] = {
      {1, "0.0KB"},          {1536, "1.5KB"},    {2048, "2.0KB"},
      {1048575, "1024.0KB"},  // just below one megabyte, rounded up in kilobytes
      {1048576, "1.0MB"},    {1572864, "1.5MB"}, {26214400, "25.0MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(DataReadyText(c.size),
              std::string("就绪 ✅ (文件: data/list.json, 大小: ") + c.unit + ")");
  }
}

TEST(ConfigReadyText, ShowsTheLocalDateAndMinute) {
  const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  {
    testing::ScopedTimeZone tz("UTC");
    EXPECT_EQ(ConfigReadyText(when), "正常 ✅ (最后更新: 2023-11-14 22:13)");
  }
  {
    testing::ScopedTimeZone tz("Asia/Shanghai");
    EXPECT_EQ(ConfigReadyText(when), "正常 ✅ (最后更新: 2023-11-15 06:13)");
  }
}

// A bucket test that hangs until released, counting how many ran and how many ran at once.
class HangingTest {
 public:
  Status operator()(const config::Config&) {
    const int now = ++m_running;
    ++m_started;
    int seen = m_mostAtOnce.load();
    while (now > seen && !m_mostAtOnce.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock lock(m_mutex);
    m_release.wait(lock, [this] { return m_released; });
    --m_running;
    return m_fail ? Status(Error{"timeout"}) : Status();
  }
  void release(bool fail = false) {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_fail = fail;
    m_release.notify_all();
  }
  int started() const { return m_started; }
  int mostAtOnce() const { return m_mostAtOnce; }

 private:
  std::atomic<int> m_started{0}, m_running{0}, m_mostAtOnce{0};
  std::mutex m_mutex;
  std::condition_variable m_release;
  bool m_released = false;
  bool m_fail = false;
};

// The test runs on a thread of its own, which a loaded machine may start late.
void waitStarted(const HangingTest& test, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (test.started() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void waitIdle(const CosProbe& probe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (probe.Outstanding() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// However fast the screens are redrawn while the bucket does not answer, one test is
// outstanding; once it has ended, the next drawing tests afresh instead of showing its late
// result.
TEST(CosProbeTest, KeepsAtMostOneTestOutstanding) {
  auto test = std::make_shared<HangingTest>();
  CosProbe probe([test](const config::Config& c) { return (*test)(c); },
                 std::chrono::milliseconds(5));
  const config::Config cfg;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(probe.Check(cfg), "检测中... ⏳");
  waitStarted(*test, 1);
  EXPECT_EQ(test->started(), 1);
  EXPECT_TRUE(probe.Outstanding());

  test->release();
  waitIdle(probe);
  ASSERT_FALSE(probe.Outstanding());
  (void)probe.Check(cfg);
  waitStarted(*test, 2);
  EXPECT_EQ(test->started(), 2);
  EXPECT_EQ(test->mostAtOnce(), 1);
  waitIdle(probe);
}

// A test that ends within the wait gives the drawing its result.
TEST(CosProbeTest, GivesTheResultThatArrivesWithinTheWait) {
  auto test = std::make_shared<HangingTest>();
  CosProbe probe([test](const config::Config& c) { return (*test)(c); }, std::chrono::seconds(30));
  const config::Config cfg;
  std::thread releaser([&] {
    while (test->started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    test->release(true);
  });
  EXPECT_EQ(probe.Check(cfg), "连接失败 ❌");
  releaser.join();
  EXPECT_EQ(test->started(), 1);
  EXPECT_FALSE(probe.Outstanding());
}

// The panel's probes run in a fresh working directory.
class PanelTest : public kv::testing::TempDirTest {
 protected:
  static void write(const std::string& path, const std::string& content) {
    if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) {
      fs::create_directories(parent);
    }
    std::ofstream(path, std::ios::binary) << content;
  }

  // A configuration that loads, in test mode so no probe leaves the machine.
  static void writeConfig(const std::string& listen, const std::string& base,
                          bool testMode = true) {
    write("config/config.toml", kv::testing::ConfigText(listen, base, testMode));
  }

  MenuManager m_menu = NewMenuManager();
};

TEST_F(PanelTest, DataStatusForEachStateOfTheCatalogue) {
  EXPECT_EQ(m_menu.checkDataStatus(), "需生成 ❌");
  write("data/list.json", "");
  EXPECT_EQ(m_menu.checkDataStatus(), "数据为空 ⚠️");
  write("data/list.json", "[{\"key\": \"a\"},");
  EXPECT_EQ(m_menu.checkDataStatus(), "格式错误 ❌");
  std::string json = "[" + std::string(2046, ' ') + "]";
  write("data/list.json", json);
  EXPECT_EQ(m_menu.checkDataStatus(), "就绪 ✅ (文件: data/list.json, 大小: 2.0KB)");

  // Neither a directory in the catalogue's place nor a file in the data directory's place
  // stops the panel.
  fs::remove("data/list.json");
  fs::create_directory("data/list.json");
  EXPECT_EQ(m_menu.checkDataStatus(), "读取错误 ❌");
  fs::remove_all("data");
  write("data", "");
  EXPECT_EQ(m_menu.checkDataStatus(), "读取错误 ❌");
}

TEST_F(PanelTest, MissingConfigurationIsCreatedPrivateWithTheDefaultText) {
  ::testing::internal::CaptureStdout();
  std::string status = m_menu.checkConfigStatus();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, "已生成 ✅");
  EXPECT_EQ(out,
            "🔧 检测到配置文件缺失，正在自动生成...\n"
            "✅ 已自动生成配置文件: config/config.toml\n"
            "💡 请编辑配置文件，填入您的腾讯云 COS 凭据后重新运行程序\n");
  std::ifstream in("config/config.toml", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), config::DefaultConfigText());
  EXPECT_EQ(fs::status("config/config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The placeholder values fail validation: the COS line says so.
  EXPECT_EQ(m_menu.checkCosStatus(), "配置错误 ❌");
}

TEST_F(PanelTest, DefaultConfigWriterNeverReplacesAFile) {
  write("config/config.toml", "mine = 1\n");
  ::testing::internal::CaptureStdout();
  auto ok = m_menu.generateDefaultConfig();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "open config/config.toml: File exists");
  EXPECT_EQ(out, "🔧 检测到配置文件缺失，正在自动生成...\n");
  std::ifstream in("config/config.toml");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "mine = 1");
}

TEST_F(PanelTest, ConfigurationFailuresBecomeStatusTexts) {
  write("config", "");  // a file where the directory belongs
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(m_menu.checkConfigStatus(), "读取错误 ❌");
  EXPECT_EQ(m_menu.checkCosStatus(), "配置错误 ❌");
  ::testing::internal::GetCapturedStdout();
  fs::remove("config");

  EXPECT_EQ(m_menu.checkCosStatus(), "未配置 ⚠️");
  write("config/config.toml", "");
  EXPECT_EQ(m_menu.checkConfigStatus(), "配置为空 ⚠️");
  EXPECT_EQ(m_menu.checkCosStatus(), "配置错误 ❌");
  writeConfig("localhost:9999", "/");
  EXPECT_EQ(m_menu.checkCosStatus(), "测试模式 🧪");
  EXPECT_EQ(m_menu.checkConfigStatus().rfind("正常 ✅ (最后更新: ", 0), 0u);
}

// A loopback server giving one fixed answer to every connection that sends a request, and
// keeping the request lines it saw.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer) : m_answer(std::move(answer)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~FixedAnswerServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  int port() const { return m_port; }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (!got.empty()) {
        {
          std::lock_guard lock(m_mutex);
          m_requests.push_back(got.substr(0, got.find("\r\n")));
        }
        (void)::send(c, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string m_answer;
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

TEST_F(PanelTest, ServiceStatusAsksTheConfiguredAddressForHealth) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "运行中 ✅"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "服务异常 ❌"},
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n", "服务异常 ❌"},
      {"SSH-2.0-OpenSSH\r\n", "端口占用 ⚠️"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FixedAnswerServer server(c.answer);
    ASSERT_NE(server.port(), 0);
    writeConfig("127.0.0.1:" + std::to_string(server.port()), "/gallery");
    EXPECT_EQ(m_menu.checkServiceStatus(), c.want);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /gallery/health HTTP/1.1"});
  }
}

TEST_F(PanelTest, ServiceStatusWhenNothingListens) {
  int port;
  {
    FixedAnswerServer gone("");
    port = gone.port();
  }
  writeConfig("127.0.0.1:" + std::to_string(port), "/");
  EXPECT_EQ(m_menu.checkServiceStatus(), "服务停止 ❌");
}

}  // namespace
}  // namespace kv::menu
