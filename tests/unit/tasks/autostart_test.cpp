#include "tasks/autostart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"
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
  // The arguments hold raw &, < and >, which XML would read as markup, so each must come out as an
  // entity. The working directory is the program path without its last component.
  EXPECT_EQ(PlistContent("/Apps/K&V <beta>/kel-varda", "/Users/a&b/.kel-varda/autostart.log"),
            want);
  // Ordinary paths appear unchanged.
  std::string plain = PlistContent("/usr/local/bin/kel-varda", "/h/.kel-varda/autostart.log");
  EXPECT_NE(plain.find("<string>/usr/local/bin</string>"), std::string::npos);
  // Twenty-three lines hold 22 line feeds, because the text stops at the closing plist tag without
  // a final one.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 22);
}

// systemd expands % specifiers in both settings, so 100% becomes 100%% in each. Only ExecStart is
// split into words at spaces, which is why the program is quoted there while WorkingDirectory
// keeps its space bare.
TEST(UnitContentTest, QuotesProgramAndDoublesSpecifiers) {
  EXPECT_EQ(UnitContent("/opt/my apps/100%/kel-varda", "/home/u/.kel-varda/autostart.log"),
            "[Unit]\n"
            "Description=Kel-Varda\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my apps/100%%/kel-varda\" daemon\n"
            "WorkingDirectory=/opt/my apps/100%%\n"
            "Restart=always\n"
            "StandardOutput=append:/home/u/.kel-varda/autostart.log\n"
            "StandardError=append:/home/u/.kel-varda/autostart.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // Inside the quotes $ is doubled to stop variable expansion, and the quote and backslash each
  // gain a backslash: /a/$x"y\z is written as /a/$$x\"y\\z.
  EXPECT_NE(UnitContent("/a/$x\"y\\z/kel-varda", "/l")
                .find("ExecStart=\"/a/$$x\\\"y\\\\z/kel-varda\" daemon\n"),
            std::string::npos);
}

class AutoStartTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that dir() returns and points HOME at the folder
    // used below.
    TempDirTest::SetUp();
    m_home = dir() / "home";
    m_state = dir() / "standin";
    m_tools = dir() / "tools";
    fs::create_directories(m_state);
    fs::create_directories(m_tools);
    ::setenv("KV_STANDIN_STATE", m_state.c_str(), 1);
    const char* path = std::getenv("PATH");
    // Copied into a string before PATH is replaced, since the pointer from getenv may not outlive
    // the setenv call.
    m_oldPath = path != nullptr ? path : "";
    // Only the tools a test installs are on the search path.
    ::setenv("PATH", m_tools.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    ::unsetenv("KV_STANDIN_STATE");
    TempDirTest::TearDown();
  }
  void install(const char* tool) {
    fs::create_symlink(fs::path(KV_STANDIN_DIR) / tool, m_tools / tool);
  }
  // One line per recorded command, in order; empty when no tool has run, because slurp returns an
  // empty string for a missing file.
  std::string calls() const { return slurp(m_state / "calls"); }
  fs::path plistPath() const { return m_home / "Library/LaunchAgents/com.kelvarda.plist"; }
  fs::path unitPath() const { return m_home / ".config/systemd/user/kel-varda.service"; }
  // The path of the running test binary, which is what EnableAutoStart is expected to register
  // when no program is named.
  static std::string exe() {
    auto path = platform::ExecutablePath();
    EXPECT_TRUE(path.ok());
    return path ? *path : std::string();
  }

  fs::path m_home, m_state, m_tools;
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
  ASSERT_TRUE(m_manager.EnableAutoStart().ok());
  EXPECT_EQ(slurp(plistPath()), PlistContent(exe(), m_home.string() + "/.kel-varda/autostart.log"));
  // Installing asks nothing of launchd; it reads the file at the next login.
  EXPECT_FALSE(fs::exists(m_state / "calls"));

  auto st = m_manager.DisableAutoStart();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(fs::exists(plistPath()));
  // Nothing left to remove is not a failure.
  EXPECT_TRUE(m_manager.DisableAutoStart().ok());
}

// The manager is called five times but only three commands are recorded: the status checks before
// enabling and after disabling find no unit file and stop there.
TEST_F(AutoStartTest, SystemdEnableStatusDisable) {
  install("systemctl");
  EXPECT_FALSE(m_manager.CheckAutoStartStatus());
  auto st = m_manager.EnableAutoStart();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(slurp(unitPath()), UnitContent(exe(), m_home.string() + "/.kel-varda/autostart.log"));
  // The log's folder is made while enabling, so the append: target in the unit has a place to be
  // created.
  EXPECT_TRUE(fs::is_directory(m_home / ".kel-varda"));
  EXPECT_TRUE(m_manager.CheckAutoStartStatus());

  st = m_manager.DisableAutoStart();
  ASSERT_TRUE(st.ok()) << st.error().message;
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

// A control character in a path would end a line of the unit file (letting the rest of the
// path be read as a setting of its own) or corrupt the property list: refused before anything
// is written or asked of the service manager.
TEST_F(AutoStartTest, RefusesControlCharactersInProgramPathOrHome) {
  const std::string home = m_home.string();
  struct Case {
    const char* name;
    std::string program;
    std::string homeDir;
    std::string want;
  };
  // Each message says whether the program path or HOME was refused and shows the control character
  // escaped: a line feed as \n, the escape byte as \x1b, and U+0085 as its two UTF-8 bytes,
  // \xc2\x85.
  const Case cases[] = {
      {"line feed in the program's folder", "/opt/kv\nExecStartPre=/bin/evil/kel-varda", home,
       "程序路径含有控制字符: /opt/kv\\nExecStartPre=/bin/evil/kel-varda"},
      {"escape in the program's name", "/opt/kv/kel-varda\x1b[31m", home,
       "程序路径含有控制字符: /opt/kv/kel-varda\\x1b[31m"},
      {"C1 control in the program path", "/opt/k\u0085v/kel-varda", home,
       "程序路径含有控制字符: /opt/k\\xc2\\x85v/kel-varda"},
      {"carriage return in HOME", "/opt/kv/kel-varda", home + "\r",
       "主目录 HOME 含有控制字符: " + home + "\\r"},
      {"tab in HOME", "/opt/kv/kel-varda", home + "/a\tb",
       "主目录 HOME 含有控制字符: " + home + "/a\\tb"},
  };
  for (const char* tool : {"launchctl", "systemctl"}) {
    install(tool);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + ": " + c.name);
      auto st = m_manager.EnableAutoStartFor(c.program, c.homeDir);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.want);
      // No folder may appear either, which shows that the check runs before any directory is
      // created.
      EXPECT_FALSE(fs::exists(m_home / "Library"));
      EXPECT_FALSE(fs::exists(m_home / ".config"));
      EXPECT_FALSE(fs::exists(m_home / ".kel-varda"));
      EXPECT_FALSE(fs::exists(m_state / "calls"));
    }
    // Unlinked so that launchctl does not win the systemctl round, and so that systemctl can be
    // installed again below.
    fs::remove(m_tools / tool);
  }
  // The same paths without the control character install as usual.
  install("systemctl");
  ASSERT_TRUE(m_manager.EnableAutoStartFor("/opt/kv/kel-varda", home).ok());
  EXPECT_EQ(slurp(unitPath()),
            UnitContent("/opt/kv/kel-varda", home + "/.kel-varda/autostart.log"));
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
