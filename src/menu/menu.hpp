#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/line_reader.hpp"
#include "platform/result.hpp"

namespace kv::menu {

// One entry of a menu: the number the user types, its label, an optional description shown
// after the label, and the action (no error means success).
struct MenuOption {
  int ID = 0;
  std::string Name;
  std::string Description;
  std::function<Status()> Handler;
};

// The panel's bucket test: at most one runs at a time, however often the panel is drawn. A
// drawing waits up to `wait` for the test; one still running then goes on by itself, and the
// next drawing waits for that same test instead of starting another. A result that arrives
// when nobody waits is dropped: the next drawing starts a fresh test.
class CosProbe {
 public:
  // The test itself: nothing on success, an error otherwise. It may take as long as it likes.
  using Test = std::function<Status(const config::Config&)>;

  CosProbe(Test test, std::chrono::milliseconds wait);

  // "连接正常 ✅" or "连接失败 ❌" when the test (the running one, or a fresh one with `cfg`)
  // ends within the wait, otherwise "检测中... ⏳".
  std::string Check(const config::Config& cfg);

  // True while a test runs, waited for or not.
  bool Outstanding() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
  Test m_test;
  std::chrono::milliseconds m_wait;
};

// The probe the panel uses: the COS connection and read test, waited for at most 2 seconds.
CosProbe NewCosProbe();

// A text menu on standard output above the live status panel. Every read of the loop goes
// through one line reader, so scripted input from a pipe reaches each prompt in turn.
class MenuManager {
 public:
  explicit MenuManager(platform::LineReader& reader)
      : m_reader(reader), m_cosProbe(NewCosProbe()) {}

  // Appends one entry; entries are shown in the order added, a number finds the first match.
  void AddOption(int id, std::string name, std::string description,
                 std::function<Status()> handler);

  // Draws one screen: banner, status panel, entries, the exit choice and a rule.
  void ShowMenu();

  // Writes the prompt and gives the next line trimmed; "0" at the end of input. Fails with
  // the reader's error.
  Result<std::string> GetInput();

  // Runs the loop until the user leaves: the choice 0, the end of input, "q"/"quit" in the
  // pause, or three read failures in a row.
  void RunWithExitChoice();

  // The status panel: six lines, each probe run just before its line is written.
  void showSystemStatus();
  // "运行中 ✅", "服务异常 ❌", "端口占用 ⚠️" or "服务停止 ❌", probing the
  // configured address (tasks::CurrentEndpoint).
  std::string checkServiceStatus();
  // Auto-start, daemon (tasks::IsDaemonRunning) and daily task joined into one text
  // (BackgroundStatusText).
  std::string checkBackgroundStatus();
  // The catalogue's state: missing, empty, unreadable, not JSON, or ready with its size.
  std::string checkDataStatus();
  // The configuration file's state; a missing file is created with the default text.
  std::string checkConfigStatus();
  // The bucket's reachability, waiting at most 2 seconds for the test; never more than one
  // test outstanding (CosProbe).
  std::string checkCosStatus();
  // Writes the default configuration file (0600) where none exists, with three lines on
  // standard output. Fails with the directory's or the file's error, also when a file
  // appeared there meanwhile: an existing file is never replaced.
  Status generateDefaultConfig();

 private:
  std::vector<MenuOption> m_options;
  platform::LineReader& m_reader;
  CosProbe m_cosProbe;
};

// A manager with no entries reading the process's standard input.
MenuManager NewMenuManager();

// True when standard input is a terminal.
bool isTerminal();

// The panel's background line for the three observations.
std::string BackgroundStatusText(bool autoStart, bool daemonRunning, bool scheduled);

// The panel's "ready" data line for a catalogue of `size` bytes (KB below 1 MB, else MB).
std::string DataReadyText(std::int64_t size);

// The panel's configuration line for a file last modified at `mtime` (local time).
std::string ConfigReadyText(std::time_t mtime);

}  // namespace kv::menu
