#include "tasks/autostart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::tasks {
namespace {

using kv::testing::slurp;
using kv::testing::spit;

namespace fs = std::filesystem;

TEST(PlistContentTest, TwentyThreeLinesWithEscapedValues) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.kelvarda</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Apps/K&amp;V &lt;beta&gt;/kel-varda</string>\n"
      "        <string>daemon</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>WorkingDirectory</key>\n"
      "    <string>/Apps/K&amp;V &lt;beta&gt;</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/Users/a&amp;b/.kel-varda/autostart.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/Users/a&amp;b/.kel-varda/autostart.log</string>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(PlistContent("/Apps/K&V <beta>/kel-varda", "/Apps/K&V <beta>",
                         "/Users/a&b/.kel-varda/autostart.log"),
            want);
  // Ordinary paths appear unchanged; quotes, backslashes and "$" need nothing in XML text.
  std::string plain = PlistContent("/usr/local/bin/kel-varda", "/Users/u/相册 \"a'b\\$c",
                                   "/h/.kel-varda/autostart.log");
  EXPECT_NE(plain.find("<string>/usr/local/bin/kel-varda</string>"), std::string::npos);
  EXPECT_NE(plain.find("    <key>WorkingDirectory</key>\n"
                       "    <string>/Users/u/相册 \"a'b\\$c</string>\n"),
            std::string::npos);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 22);
}

TEST(UnitContentTest, QuotesProgramAndDoublesSpecifiers) {
  EXPECT_EQ(UnitContent("/opt/my apps/100%/kel-varda", "/home/u/照片 100%",
                        "/home/u/.kel-varda/autostart.log"),
            "[Unit]\n"
            "Description=Kel-Varda\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my apps/100%%/kel-varda\" daemon\n"
            "WorkingDirectory=/home/u/照片 100%%\n"
            "Restart=always\n"
            "StandardOutput=append:/home/u/.kel-varda/autostart.log\n"
            "StandardError=append:/home/u/.kel-varda/autostart.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// systemd runs the program as written but expands "$" in the command line's words: the
// program named apart ("@"), then the first word with "$$". Settings other than the command
// line take "$" and quotes as they are.
TEST(UnitContentTest, DollarKeepsTheProgramPathAsWritten) {
  const std::string unit = UnitContent("/opt/a$b/kel-varda", "/srv/$x \"q'\\", "/l");
  EXPECT_NE(unit.find("ExecStart=@\"/opt/a$b/kel-varda\" \"/opt/a$$b/kel-varda\" daemon\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("WorkingDirectory=/srv/$x \"q'\\\n"), std::string::npos) << unit;
}

// The unit as systemd itself reads it: for each awkward folder name, a program placed there
// is found where the unit says and the unit loads without complaint. systemd-analyze checks
// the program named in ExecStart exists, so a "$" written "$$" shows as a missing program.
class UnitVerifyTest : public kv::testing::TempDirTest {};

TEST_F(UnitVerifyTest, SystemdLoadsTheUnitAndFindsTheProgram) {
  auto analyze = platform::FindExecutable("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  const char* folders[] = {"plain",     "my apps", "a$b",       "a$$b",
                           "a${HOME}b", "100%",    "照片 相册", "K&V <beta>"};
  for (const char* name : folders) {
    SCOPED_TRACE(name);
    const fs::path folder = dir() / "apps" / name;
    const fs::path program = folder / "kel-varda";
    spit(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path unit = dir() / "kel-varda.service";
    spit(unit, UnitContent(program.string(), folder.string(), (dir() / "autostart.log").string()));
    auto run = platform::RunCaptured(*analyze, {"verify", unit.string()}, std::chrono::seconds(30));
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_TRUE(run->status.Success()) << run->output;
  }
}

class ServiceFolderTest : public kv::testing::TempDirTest {};

TEST_F(ServiceFolderTest, FolderHoldingTheConfiguration) {
  const fs::path program = dir() / "build";
  const fs::path here = dir() / "photos";
  fs::create_directories(program);
  fs::create_directories(here);
  const std::string exe = (program / "kel-varda").string();

  auto none = ServiceFolderFor(exe, here.string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error().message,
      fmt::format("程序所在目录 {} 和当前目录 {} 中都没有配置文件 config/config.toml：请在存放 "
                  "config/config.toml 的目录中运行 kel-varda，再开启自启",
                  program.string(), here.string()));

  // The current folder when only it has one.
  spit(here / "config/config.toml", "");
  auto found = ServiceFolderFor(exe, here.string());
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, here.string());

  // The program's own folder first.
  spit(program / "config/config.toml", "");
  found = ServiceFolderFor(exe, here.string());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, program.string());
}

class AutoStartTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_home = dir() / "home";
    m_state = dir() / "standin";
    m_tools = dir() / "tools";
    fs::create_directories(m_state);
    fs::create_directories(m_tools);
    ::setenv("KV_STANDIN_STATE", m_state.c_str(), 1);
    const char* path = std::getenv("PATH");
    m_oldPath = path != nullptr ? path : "";
    // Only the tools a test installs are on the search path.
    ::setenv("PATH", m_tools.c_str(), 1);
    // The service runs where the configuration is: here, the test's working folder.
    m_work = fs::current_path();
    spit(m_work / "config/config.toml", "");
    ASSERT_FALSE(fs::exists(fs::path(exe()).parent_path() / "config/config.toml"))
        << "a configuration beside the test program would be taken first";
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    ::unsetenv("KV_STANDIN_STATE");
    TempDirTest::TearDown();
  }
  void install(const char* tool) {
    fs::create_symlink(fs::path(KV_STANDIN_DIR) / tool, m_tools / tool);
  }
  std::string calls() const { return slurp(m_state / "calls"); }
  fs::path plistPath() const { return m_home / "Library/LaunchAgents/com.kelvarda.plist"; }
  fs::path unitPath() const { return m_home / ".config/systemd/user/kel-varda.service"; }
  static std::string exe() {
    auto path = platform::ExecutablePath();
    EXPECT_TRUE(path.ok());
    return path ? *path : std::string();
  }

  std::string log() const { return m_home.string() + "/.kel-varda/autostart.log"; }

  fs::path m_home, m_state, m_tools, m_work;
  std::string m_oldPath;
  // Built with the fixture object, before SetUp changes HOME and PATH, so these tests depend on
  // the manager looking both up at call time.
  SecureAutoStartManager m_manager = NewSecureAutoStartManager();
};

// The status is on only when the property list exists, the listing exits with 0 and its output
// names the job; each false row breaks one of these conditions.
TEST_F(AutoStartTest, LaunchdStatusFromListing) {
  install("launchctl");
  struct Case {
    const char* name;
    const char* out;  // what the listing prints
    int status;       // and its exit status
    bool installed;
    bool want;
  };
  const Case cases[] = {
      {"not installed, job listed", "{\n\t\"Label\" = \"com.kelvarda\";\n};\n", 0, false, false},
      {"installed and listed", "{\n\t\"Label\" = \"com.kelvarda\";\n};\n", 0, true, true},
      {"installed, listing empty", "", 0, true, false},
      {"installed, listing fails", "{ \"Label\" = \"com.kelvarda\"; };\n", 113, true, false},
      {"installed, not loaded", "Could not find service: could not be found\n", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(plistPath(), ec);
    if (c.installed) spit(plistPath(), "plist");
    // Both answers are rewritten every round, so that nothing carries over from the previous case.
    spit(m_state / "launchctl.out", c.out);
    spit(m_state / "launchctl.status", std::to_string(c.status));
    EXPECT_EQ(m_manager.CheckAutoStartStatus(), c.want);
  }
  EXPECT_NE(calls().find("launchctl list com.kelvarda\n"), std::string::npos);
}

// The prepared listing would read as on, so the false result has to come from giving up on the
// wait.
TEST_F(AutoStartTest, LaunchdListingThatHangsReadsAsOff) {
  install("launchctl");
  spit(plistPath(), "plist");
  spit(m_state / "launchctl.out", "{ \"Label\" = \"com.kelvarda\"; };\n");
  spit(m_state / "launchctl.hang", "");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
}

TEST_F(AutoStartTest, LaunchdEnableWritesPropertyListAndDisableRemovesIt) {
  install("launchctl");
  auto folder = m_manager.EnableAutoStart();
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  EXPECT_EQ(*folder, m_work.string());
  EXPECT_EQ(slurp(plistPath()), PlistContent(exe(), m_work.string(), log()));
  // Installing asks nothing of launchd; it reads the file at the next login.
  EXPECT_FALSE(fs::exists(m_state / "calls"));

  auto st = m_manager.DisableAutoStart();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(fs::exists(plistPath()));
  // Nothing left to remove is not a failure.
  EXPECT_TRUE(m_manager.DisableAutoStart().ok());
}

TEST_F(AutoStartTest, SystemdEnableStatusDisable) {
  install("systemctl");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
  auto st = m_manager.EnableAutoStart();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(*st, m_work.string());
  EXPECT_EQ(slurp(unitPath()), UnitContent(exe(), m_work.string(), log()));
  EXPECT_TRUE(fs::is_directory(m_home / ".kel-varda"));
  EXPECT_TRUE(m_manager.CheckAutoStartStatus());

  auto off = m_manager.DisableAutoStart();
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
  // Without the unit file the status is off without asking systemd.
  EXPECT_EQ(calls(),
            "systemctl --user enable kel-varda.service\n"
            "systemctl --user is-enabled kel-varda.service\n"
            "systemctl --user disable kel-varda.service\n");
}

TEST_F(AutoStartTest, SystemdStatusNeedsFileAndEnabled) {
  install("systemctl");
  // Enabled according to systemd, but the file is gone.
  spit(m_state / "enabled-kel-varda.service", "");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
  // File present, "static" is not "enabled".
  spit(unitPath(), "[Unit]\n");
  // The exit status is 0 here, so a check of the status alone would wrongly read as on; the
  // printed word has to be compared too.
  spit(m_state / "systemctl-is-enabled.out", "static\n");
  spit(m_state / "systemctl-is-enabled.status", "0");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
  // With the prepared answer gone, the enabled marker written at the start of the test counts
  // again, and now the unit file exists as well.
  fs::remove(m_state / "systemctl-is-enabled.out");
  fs::remove(m_state / "systemctl-is-enabled.status");
  EXPECT_TRUE(m_manager.CheckAutoStartStatus());
  spit(m_state / "systemctl.hang", "");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
}

TEST_F(AutoStartTest, SystemdEnableFailureLeavesNoUnit) {
  install("systemctl");
  spit(m_state / "systemctl-enable.out", "Failed to connect to bus: No medium found\n");
  spit(m_state / "systemctl-enable.status", "1");
  auto st = m_manager.EnableAutoStart();
  ASSERT_FALSE(st.ok());
  // The error joins the command, its exit status and its output, with the output's final line feed
  // trimmed.
  EXPECT_EQ(st.error().message,
            "systemctl --user enable kel-varda.service: exit status 1: Failed to connect to bus: "
            "No medium found");
  EXPECT_FALSE(fs::exists(unitPath()));
}

TEST_F(AutoStartTest, SystemdDisableFailureKeepsUnit) {
  install("systemctl");
  ASSERT_TRUE(m_manager.EnableAutoStart().ok());
  spit(m_state / "systemctl-disable.status", "1");
  auto st = m_manager.DisableAutoStart();
  ASSERT_FALSE(st.ok());
  // The tool printed nothing, so the message ends at the exit status with no trailing colon.
  EXPECT_EQ(st.error().message, "systemctl --user disable kel-varda.service: exit status 1");
  // Keeping the file leaves a unit that a later attempt can still disable.
  EXPECT_TRUE(fs::exists(unitPath()));
}

TEST_F(AutoStartTest, LaunchctlWinsOverSystemctl) {
  install("launchctl");
  install("systemctl");
  ASSERT_TRUE(m_manager.EnableAutoStart().ok());
  EXPECT_TRUE(fs::exists(plistPath()));
  EXPECT_FALSE(fs::exists(unitPath()));
}

// Neither tool is linked, so enabling fails, and the status stays off even with both service files
// in place.
TEST_F(AutoStartTest, NoServiceManager) {
  auto st = m_manager.EnableAutoStart();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "当前系统不支持开机自启");
  spit(plistPath(), "plist");
  spit(unitPath(), "unit");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
}

// Without a configuration in the program's folder or the current one the daemon could not
// start: nothing is installed.
TEST_F(AutoStartTest, RefusesWithoutAConfiguration) {
  install("systemctl");
  fs::remove(m_work / "config/config.toml");
  auto st = m_manager.EnableAutoStart();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("中都没有配置文件 config/config.toml"), std::string::npos)
      << st.error().message;
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_FALSE(fs::exists(m_state / "calls"));
}

// What the service manager's file cannot carry as written is refused before anything is
// written or asked of it: a control character would end a line of the unit file (letting the
// rest be read as a setting of its own) or corrupt the property list; systemd ignores a line
// that is not UTF-8, refuses quotes and backslashes in the program's name whatever the
// quoting, and strips a space that ends a setting. An empty want installs.
TEST_F(AutoStartTest, RefusesWhatTheServiceFileCannotCarry) {
  const std::string home = m_home.string();
  const std::string folder = m_work.string();
  struct Case {
    const char* name;
    std::string program;
    std::string workDir;
    std::string homeDir;
    std::string wantLaunchd;
    std::string wantSystemd;
  };
  const std::string lf = "程序路径含有控制字符: /opt/kv\\nExecStartPre=/bin/evil/kel-varda";
  const std::string notUTF8 = "程序路径不是有效的 UTF-8 文本: /opt/k\\xffv/kel-varda";
  const Case cases[] = {
      {"line feed in the program's folder", "/opt/kv\nExecStartPre=/bin/evil/kel-varda", folder,
       home, lf, lf},
      {"escape in the program's name", "/opt/kv/kel-varda\x1b[31m", folder, home,
       "程序路径含有控制字符: /opt/kv/kel-varda\\x1b[31m",
       "程序路径含有控制字符: /opt/kv/kel-varda\\x1b[31m"},
      {"C1 control in the program path", "/opt/k\u0085v/kel-varda", folder, home,
       "程序路径含有控制字符: /opt/k\\xc2\\x85v/kel-varda",
       "程序路径含有控制字符: /opt/k\\xc2\\x85v/kel-varda"},
      {"program path not UTF-8", "/opt/k\xffv/kel-varda", folder, home, notUTF8, notUTF8},
      {"line feed in the folder", "/opt/kv/kel-varda", "/srv/a\nWorkingDirectory=/", home,
       "服务运行目录含有控制字符: /srv/a\\nWorkingDirectory=/",
       "服务运行目录含有控制字符: /srv/a\\nWorkingDirectory=/"},
      {"folder cut inside a character", "/opt/kv/kel-varda", "/srv/\xe4\xb8", home,
       "服务运行目录不是有效的 UTF-8 文本: /srv/\\xe4\\xb8",
       "服务运行目录不是有效的 UTF-8 文本: /srv/\\xe4\\xb8"},
      {"carriage return in HOME", "/opt/kv/kel-varda", folder, home + "\r",
       "主目录 HOME 含有控制字符: " + home + "\\r", "主目录 HOME 含有控制字符: " + home + "\\r"},
      {"tab in HOME", "/opt/kv/kel-varda", folder, home + "/a\tb",
       "主目录 HOME 含有控制字符: " + home + "/a\\tb",
       "主目录 HOME 含有控制字符: " + home + "/a\\tb"},
      {"quotation mark in the program path", "/opt/a\"b/kel-varda", folder, home, "",
       "程序路径含有 systemd 不接受的字符 \": /opt/a\"b/kel-varda"},
      {"apostrophe in the program path", "/opt/Bob's/kel-varda", folder, home, "",
       "程序路径含有 systemd 不接受的字符 ': /opt/Bob's/kel-varda"},
      {"backslash in the program path", "/opt/a\\b/kel-varda", folder, home, "",
       "程序路径含有 systemd 不接受的字符 \\: /opt/a\\b/kel-varda"},
      {"relative HOME", "/opt/kv/kel-varda", folder, "home/u", "",
       "主目录 HOME 不是绝对路径，systemd 单元文件无法使用: home/u"},
      {"folder ending in a space", "/opt/kv/kel-varda", "/srv/photos ", home, "",
       "服务运行目录以空格结尾，systemd 单元文件无法保留: /srv/photos "},
      {"noncharacter in the program path", "/opt/k\uFFFEv/kel-varda", folder, home,
       "程序路径含有属性列表无法表示的字符: /opt/k\uFFFEv/kel-varda", ""},
      {"quotes, backslash and dollar in the folder", "/opt/a$b 100%/kel-varda", "/srv/\"x'\\$y",
       home, "", ""},
  };
  for (const char* tool : {"launchctl", "systemctl"}) {
    install(tool);
    const bool launchd = std::string_view(tool) == "launchctl";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + ": " + c.name);
      std::error_code ec;
      fs::remove_all(m_home, ec);
      fs::remove_all(m_state, ec);
      fs::create_directories(m_state);
      auto st = m_manager.EnableAutoStartFor(c.program, c.workDir, c.homeDir);
      const std::string& want = launchd ? c.wantLaunchd : c.wantSystemd;
      if (want.empty()) {
        ASSERT_TRUE(st.ok()) << st.error().message;
        // Where HOME says, relative to the working folder when HOME is.
        const fs::path h = c.homeDir;
        const std::string logFile = c.homeDir + "/.kel-varda/autostart.log";
        if (launchd) {
          EXPECT_EQ(slurp(h / "Library/LaunchAgents/com.kelvarda.plist"),
                    PlistContent(c.program, c.workDir, logFile));
        } else {
          EXPECT_EQ(slurp(h / ".config/systemd/user/kel-varda.service"),
                    UnitContent(c.program, c.workDir, logFile));
        }
        continue;
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, want);
      EXPECT_FALSE(fs::exists(m_home / "Library"));
      EXPECT_FALSE(fs::exists(m_home / ".config"));
      EXPECT_FALSE(fs::exists(m_home / ".kel-varda"));
      EXPECT_FALSE(fs::exists(m_state / "calls"));
    }
    fs::remove(m_tools / tool);
  }
}

TEST_F(AutoStartTest, ProgramPathCandidates) {
  // These fixed locations lie outside the temporary tree, so a real installation there could
  // change the answers expected below.
  if (fs::exists("/usr/local/bin/kel-varda") || fs::exists("/opt/homebrew/bin/kel-varda")) {
    GTEST_SKIP() << "an installed kel-varda would be a candidate";
  }
  // Read back from the system instead of built from dir(), because the two can differ in spelling
  // when /tmp is itself a symbolic link.
  const fs::path work = fs::current_path();
  // The folder name "templates" contains "temp", which is enough to make the path count as
  // temporary.
  spit(dir() / "templates/kel-varda-old", "x");
  spit(dir() / "templates/kel-varda", "x");
  const std::string inTemplates = (dir() / "templates/kel-varda-old").string();
  // Ordinary path: kept as it is, whatever the candidates.
  EXPECT_EQ(ProgramPathFor("/opt/kv/kel-varda"), "/opt/kv/kel-varda");
  // "temp" anywhere starts the search: kel-varda beside the executable.
  EXPECT_EQ(ProgramPathFor(inTemplates), (dir() / "templates/kel-varda").string());
  // ./kel-varda comes first, made absolute.
  spit(work / "kel-varda", "x");
  EXPECT_EQ(ProgramPathFor(inTemplates), (work / "kel-varda").string());
  // A path under CMakeFiles starts the search as well, although "temp" appears nowhere in it.
  EXPECT_EQ(ProgramPathFor("/b/CMakeFiles/CMakeScratch/kel-varda"), (work / "kel-varda").string());
  // No candidate: the executable's own path stays.
  fs::remove(work / "kel-varda");
  // "tempo" starts the search, but neither ./kel-varda nor /x/tempo/kel-varda exists, so the input
  // comes back unchanged.
  EXPECT_EQ(ProgramPathFor("/x/tempo/kv"), "/x/tempo/kv");
}

}  // namespace
}  // namespace kv::tasks
