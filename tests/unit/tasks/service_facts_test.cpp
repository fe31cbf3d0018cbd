#include "tasks/service_facts.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/procinfo.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::tasks {
namespace {

namespace fs = std::filesystem;
using kv::testing::spit;

TEST(EndpointForTest, ProbesTheConfiguredAddressAndBasePath) {
  struct Case {
    const char* listen;
    const char* base;
    const char* host;
    int port;
    const char* health;
    const char* url;
  };
  const Case cases[] = {
      {"localhost:9999", "/", "localhost", 9999, "/health", "http://localhost:9999"},
      {"0.0.0.0:8080", "/", "localhost", 8080, "/health", "http://localhost:8080"},
      {":7000", "/gallery", "localhost", 7000, "/gallery/health", "http://localhost:7000"},
      {"[::]:7001", "/", "localhost", 7001, "/health", "http://localhost:7001"},
      {"[0:0:0:0:0:0:0:0]:7002", "/", "localhost", 7002, "/health", "http://localhost:7002"},
      {"127.0.0.1:9000", "/photos/", "127.0.0.1", 9000, "/photos/health", "http://127.0.0.1:9000"},
      {"[::1]:9001", "/", "::1", 9001, "/health", "http://[::1]:9001"},
      // An address the server could not listen on: the default one.
      {"127.0.0.1:99999", "/x", "localhost", 9999, "/health", "http://localhost:9999"},
      {"nohost", "/x", "localhost", 9999, "/health", "http://localhost:9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    config::Config cfg;
    cfg.ListenAddr = c.listen;
    cfg.BasePath = c.base;
    ServiceEndpoint ep = EndpointFor(&cfg);
    EXPECT_EQ(ep.Host, c.host);
    EXPECT_EQ(ep.Port, c.port);
    EXPECT_EQ(ep.HealthPath, c.health);
    EXPECT_EQ(ep.URL(), c.url);
  }
  ServiceEndpoint none = EndpointFor(nullptr);
  EXPECT_EQ(none.URL(), "http://localhost:9999");
  EXPECT_EQ(none.HealthPath, "/health");
}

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

// A listening socket on a free loopback port, closed with the object.
class Listening {
 public:
  Listening() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(m_fd, 4) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  ~Listening() { ::close(m_fd); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

class ProcessTableTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* path = std::getenv("PATH");
    m_oldPath = path != nullptr ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    TempDirTest::TearDown();
  }

  // Starts a process and waits until the process table shows its command line: `shows`, or
  // by default the program and `args`.
  platform::Child start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& cwd = {}, std::vector<std::string> shows = {}) {
    if (shows.empty()) {
      shows.push_back(program);
      shows.insert(shows.end(), args.begin(), args.end());
    }
    platform::SpawnOptions opts;
    opts.cwd = cwd;
    opts.nullStdin = true;
    auto child = platform::Spawn(program, args, opts);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().message);
    if (!child) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto info = platform::InspectProcess(child->Pid());
      if (info && info->args == shows) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::move(*child);
  }
  static bool alive(const platform::Child& child, const std::string& program) {
    auto info = platform::InspectProcess(child.Pid());
    return info && !info->args.empty() && info->args[0] == program;
  }

  // A search path holding only a pgrep stand-in running `script`, or nothing at all.
  void onlyPgrep(const std::string& script) {
    const fs::path bin = dir() / "bin-search";
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (!script.empty()) {
      spit(bin / "pgrep", "#!/bin/sh\n" + script);
      fs::permissions(bin / "pgrep", fs::perms::owner_all);
    }
    ::setenv("PATH", bin.c_str(), 1);
  }

  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kSleeper = "import time\ntime.sleep(600)\n";

  std::string m_oldPath;
};

// Everything started here lives below this test's own directory, and selection is asked for
// that directory only, so kel-varda processes elsewhere on the machine are never touched.
TEST_F(ProcessTableTest, SignalsOnlyKelVardaDaemons) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "needs " << kPython;
  // A stand-in daemon: a program named kel-varda run with the argument "daemon" (python
  // running the script file called "daemon").
  fs::create_directories(dir() / "bin");
  fs::create_symlink(kPython, dir() / "bin/kel-varda");
  std::ofstream(dir() / "work/daemon") << kSleeper;
  const std::string fakeKv = (dir() / "bin/kel-varda").string();
  const std::string daemonLog = (dir() / "home/.kel-varda/daemon.log").string();
  const std::string folder = (dir() / "src/kel-varda").string();

  platform::Child daemon = start(fakeKv, {"daemon"}, (dir() / "work").string());
  platform::Child editor = start(kPython, {"-c", kSleeper, daemonLog});
  platform::Child mention = start(kPython, {"-c", kSleeper, folder, "daemon"});
  platform::Child other = start(fakeKv, {"-c", kSleeper});

  const std::string pattern = dir().string();
  EXPECT_EQ(FindDaemonProcesses(pattern), std::vector<int>{daemon.Pid()});
  EXPECT_EQ(FindDaemonProcesses(pattern + "/nothing-matches"), std::vector<int>{});
  EXPECT_EQ(TerminateDaemons(pattern), 1);

  auto ended = daemon.Wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(alive(editor, kPython));
  EXPECT_TRUE(alive(mention, kPython));
  EXPECT_TRUE(alive(other, fakeKv));
  // The survivors are killed and reaped by their owners.
}

// The service is a per-user one: another user's daemon, whatever folder it runs in, is not
// this user's to report or to stop. Starting a process as another user needs root.
TEST_F(ProcessTableTest, AnotherUsersDaemonIsNeitherFoundNorSignalled) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
  if (!fs::exists(kPython) || !fs::exists(kSetpriv)) {
    GTEST_SKIP() << "needs " << kPython << " and " << kSetpriv;
  }
  fs::create_directories(dir() / "bin");
  fs::create_symlink(kPython, dir() / "bin/kel-varda");
  std::ofstream(dir() / "work/daemon") << kSleeper;
  // The other user must reach the program and its script.
  for (const fs::path& d : {dir(), dir() / "bin", dir() / "work"}) {
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(dir() / "work/daemon", fs::perms::others_read, fs::perm_options::add);
  const std::string fakeKv = (dir() / "bin/kel-varda").string();
  const std::string work = (dir() / "work").string();

  // setpriv gives up root and runs the stand-in in its own place.
  platform::Child theirs =
      start(kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", fakeKv, "daemon"}, work,
            {fakeKv, "daemon"});
  platform::Child mine = start(fakeKv, {"daemon"}, work);

  const std::string pattern = dir().string();
  EXPECT_EQ(FindDaemonProcesses(pattern), std::vector<int>{mine.Pid()});
  EXPECT_EQ(TerminateDaemons(pattern), 1);
  auto ended = mine.Wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(alive(theirs, fakeKv));
  // Theirs is killed and reaped by its owner here.
}

// "The daemon runs" is one test everywhere: the service answers at its endpoint, or the
// process table shows a daemon by its command line, by the narrow pattern or among the
// processes mentioning kel-varda.
TEST_F(ProcessTableTest, DaemonRunningWhenItAnswersOrTheProcessTableShowsIt) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "needs " << kPython;
  fs::create_directories(dir() / "bin");
  fs::create_symlink(kPython, dir() / "bin/kel-varda");
  std::ofstream(dir() / "work/daemon") << kSleeper;
  platform::Child daemon =
      start((dir() / "bin/kel-varda").string(), {"daemon"}, (dir() / "work").string());
  platform::Child stranger = start(kPython, {"-c", kSleeper, "kel-varda"});

  Listening open;
  ASSERT_NE(open.port(), 0);
  int closedPort;
  {
    Listening gone;
    closedPort = gone.port();
  }
  ServiceEndpoint answering{"127.0.0.1", open.port(), "/health"};
  ServiceEndpoint silent{"127.0.0.1", closedPort, "/health"};

  struct Case {
    const char* name;
    const ServiceEndpoint& endpoint;
    std::string pgrep;  // the stand-in's script; empty: no pgrep at all
    bool want;
  };
  const std::string daemonPid = std::to_string(daemon.Pid());
  const std::string strangerPid = std::to_string(stranger.Pid());
  const Case cases[] = {
      {"nothing answers, no process tool", silent, "", false},
      {"the endpoint answers", answering, "", true},
      {"the narrow pattern matches", silent, "exit 0\n", true},
      {"a kel-varda daemon among the broad matches", silent,
       "for a; do last=$a; done\n[ \"$last\" = 'kel-varda daemon' ] && exit 1\necho " + daemonPid +
           "\nexit 0\n",
       true},
      {"only a stranger among the broad matches", silent,
       "for a; do last=$a; done\n[ \"$last\" = 'kel-varda daemon' ] && exit 1\necho " +
           strangerPid + "\nexit 0\n",
       false},
      {"the process tool fails", silent, "exit 2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onlyPgrep(c.pgrep);
    EXPECT_EQ(IsDaemonRunning(c.endpoint), c.want);
  }
}

// The status screens, the scheduler and start-server look where the configuration in the
// working directory says the service listens.
TEST_F(ProcessTableTest, CurrentEndpointFollowsTheConfiguration) {
  EXPECT_EQ(CurrentEndpoint().URL(), "http://localhost:9999");
  Listening open;
  ASSERT_NE(open.port(), 0);
  spit("config/config.toml",
       kv::testing::ConfigText("127.0.0.1:" + std::to_string(open.port()), "/g/"));
  ServiceEndpoint ep = CurrentEndpoint();
  EXPECT_EQ(ep.URL(), "http://127.0.0.1:" + std::to_string(open.port()));
  EXPECT_EQ(ep.HealthPath, "/g/health");
  EXPECT_TRUE(ServiceAnswers(ep));
  onlyPgrep("");
  EXPECT_TRUE(IsDaemonRunning());
}

TEST_F(ProcessTableTest, RunningDaemonPidNeedsADaemonOfThisExecutable) {
  const fs::path pidFile = dir() / "home/.kel-varda/scheduler.pid";
  EXPECT_EQ(PidFilePath(), pidFile.string());
  EXPECT_EQ(DaemonLogPath(), (dir() / "home/.kel-varda/daemon.log").string());
  EXPECT_EQ(RunningDaemonPid(), std::nullopt);  // no pid file
  // This very process runs this executable, but not as "daemon".
  spit(pidFile, std::to_string(::getpid()));
  EXPECT_EQ(RunningDaemonPid(), std::nullopt);
  for (const char* junk : {"", "abc", "0", "-5", "99999999999"}) {
    SCOPED_TRACE(junk);
    spit(pidFile, junk);
    EXPECT_EQ(RunningDaemonPid(), std::nullopt);
  }
}

}  // namespace
}  // namespace kv::tasks
