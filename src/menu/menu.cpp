#include "menu/menu.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"

namespace kv::menu {
namespace {

constexpr std::string_view kRule = "==================================================";
constexpr std::string_view kThinRule = "--------------------------------------------------";

// A read failure that is not the end of input (standard input a directory, a closed
// descriptor) would repeat on every pass; after this many in a row the menu leaves.
constexpr int kMaxReadFailures = 3;

void printLeaving() {
  fmt::print("正在退出管理...\n");
  fmt::print("💡 后台任务将继续运行\n");
}

}  // namespace

void MenuManager::AddOption(int id, std::string name, std::string description,
                            std::function<Status()> handler) {
  m_options.push_back(MenuOption{id, std::move(name), std::move(description), std::move(handler)});
}

void MenuManager::ShowMenu() {
  fmt::print("\n{}\n", kRule);
  fmt::print("🚀 Kel-Varda 腾讯云 COS 相册工具 v1.0\n");
  fmt::print("{}\n", kRule);
  showSystemStatus();
  fmt::print("{}\n", kRule);
  for (const auto& opt : m_options) {
    if (opt.Description.empty()) {
      fmt::print("  {}. {}\n", opt.ID, opt.Name);
    } else {
      fmt::print("  {}. {} - {}\n", opt.ID, opt.Name, opt.Description);
    }
  }
  fmt::print("  0. 退出管理\n");
  fmt::print("{}\n", kThinRule);
}

Result<std::string> MenuManager::GetInput() {
  fmt::print("请选择操作 (0-9): ");
  std::fflush(stdout);
  KV_TRY_ASSIGN(std::optional<std::string> line, m_reader.ReadLine());
  if (!line) return std::string("0");
  return std::string(platform::TrimSpace(*line));
}

void MenuManager::RunWithExitChoice() {
  int failures = 0;
  // Counts a read failure; true when the menu should give up on its input.
  auto failed = [&failures](const Error& err) {
    fmt::print("输入错误: {}\n", err.message);
    return ++failures >= kMaxReadFailures;
  };
  for (;;) {
    // A service started from the menu and stopped since must not linger as a zombie.
    platform::ReapDetachedChildren();
    const bool terminal = isTerminal();
    if (terminal) fmt::print("\033[2J\033[H");
    ShowMenu();

    auto input = GetInput();
    if (!input) {
      if (failed(input.error())) {
        printLeaving();
        return;
      }
      continue;
    }
    failures = 0;
    const std::string& choice = *input;
    if (choice == "0") {
      printLeaving();
      return;
    }
    if (choice.empty()) continue;
    auto number = platform::ParseInt64(choice);
    if (!number) {
      fmt::print("无效输入，请输入数字\n");
      continue;
    }

    const MenuOption* found = nullptr;
    for (const auto& opt : m_options) {
      if (opt.ID == *number) {
        found = &opt;
        break;
      }
    }
    if (found != nullptr) {
      fmt::print("\n正在执行: {}\n", found->Name);
      // A handler may start programs that share this output.
      std::fflush(stdout);
      if (auto ok = found->Handler(); !ok) {
        fmt::print("执行失败: {}\n", ok.error().message);
      } else {
        fmt::print("执行成功: {}\n", found->Name);
      }
    } else {
      fmt::print("无效选项: {}\n", *number);
    }

    if (!terminal) continue;
    fmt::print("\n按回车键继续...");
    std::fflush(stdout);
    auto line = m_reader.ReadLine();
    if (!line) {
      if (failed(line.error())) {
        printLeaving();
        return;
      }
      continue;
    }
    failures = 0;
    if (!line->has_value()) {
      fmt::print("\n检测到输入结束，正在退出管理...\n");
      fmt::print("💡 后台任务将继续运行\n");
      return;
    }
    std::string answer = platform::AsciiLowered(platform::TrimSpace(**line));
    if (answer == "q" || answer == "quit") {
      printLeaving();
      return;
    }
  }
}

MenuManager NewMenuManager() { return MenuManager(platform::StdinReader()); }

bool isTerminal() { return platform::IsTerminal(STDIN_FILENO); }

}  // namespace kv::menu
