#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "main/menus.hpp"
#include "main/service.hpp"
#include "platform/line_reader.hpp"
#include "platform/text.hpp"
#include "tasks/autostart.hpp"
#include "tasks/scheduler_state.hpp"

namespace kv::app {
namespace {

// One line of standard input, trimmed. The end of input, also after a choice typed without a
// line feed, is an error ("EOF") like any other failed read: the choice is not acted on.
Result<std::string> readChoice() {
  std::fflush(stdout);
  auto line = platform::StdinReader().ReadLine();
  if (!line) return line.error();
  if (!line->has_value()) return Error{"EOF"};
  return std::string(platform::TrimSpace(**line));
}

}  // namespace

void notifyDaemonReload() { fmt::print("📝 已通知daemon重新加载配置\n"); }

Status setupScheduledTasks() {
  fmt::print("⏰ 定时任务管理\n{}\n每天凌晨3点自动生成图片索引\n\n", std::string(40, '='));
  if (!isDaemonRunning()) {
    fmt::print("⚠️  服务未运行，定时任务不可用\n");
    fmt::print("💡 请先启动服务（菜单 3）\n");
    return {};
  }
  fmt::print("✅ 服务运行中，定时任务可用\n");
  const tasks::SchedulerState state = tasks::NewSchedulerState();
  const bool scheduled = state.IsScheduled();
  fmt::print("{}", scheduled ? "当前状态: ✅ 定时任务已启用\n" : "当前状态: ❌ 定时任务已禁用\n");
  fmt::print("\n1. 开启定时任务\n2. 关闭定时任务\n3. 重启定时任务\n0. 返回主菜单\n{}\n",
             std::string(40, '-'));
  fmt::print("请选择操作 (0-3): ");
  auto read = readChoice();
  if (!read) return read.error();
  const std::string_view choice = *read;

  if (choice == "1") {
    if (scheduled) {
      fmt::print("⚠️  定时任务已经启用\n");
    } else if (auto ok = state.SetScheduled(true); !ok) {
      fmt::print("❌ 启用定时任务失败: {}\n", ok.error().message);
    } else {
      fmt::print("✅ 定时任务已启用\n");
      fmt::print("📅 将在每天凌晨3:00自动生成图片索引\n");
      notifyDaemonReload();
    }
  } else if (choice == "2") {
    if (!scheduled) {
      fmt::print("⚠️  定时任务已经禁用\n");
    } else if (auto ok = state.SetScheduled(false); !ok) {
      fmt::print("❌ 禁用定时任务失败: {}\n", ok.error().message);
    } else {
      fmt::print("✅ 定时任务已禁用\n");
      notifyDaemonReload();
    }
  } else if (choice == "3") {
    if (auto off = state.SetScheduled(false); !off) {
      fmt::print("❌ 禁用定时任务失败: {}\n", off.error().message);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto on = state.SetScheduled(true); !on) {
        fmt::print("❌ 启用定时任务失败: {}\n", on.error().message);
      } else {
        fmt::print("✅ 定时任务已重启\n");
        notifyDaemonReload();
      }
    }
  } else if (choice == "0" || choice == "q") {
    fmt::print("返回主菜单...\n");
  } else {
    fmt::print("❌ 无效选项\n");
  }
  return {};
}

Status setupAutoStart() {
  fmt::print("🚀 自启管理\n{}\n开机自动启动kel-varda服务\n\n", std::string(40, '='));
  const tasks::SecureAutoStartManager manager = tasks::NewSecureAutoStartManager();
  const bool enabled = manager.CheckAutoStartStatus();
  if (enabled) {
    fmt::print("当前状态: ✅ 自启已启用\n");
    fmt::print("开机后将自动启动服务\n");
  } else {
    fmt::print("当前状态: ❌ 自启已禁用\n");
  }
  fmt::print("\n1. 开启自启\n2. 关闭自启\n0. 返回主菜单\n{}\n", std::string(40, '-'));
  fmt::print("请选择操作 (0-2): ");
  auto read = readChoice();
  if (!read) return read.error();
  const std::string_view choice = *read;

  if (choice == "1") {
    if (enabled) {
      fmt::print("⚠️  自启已经启用\n");
    } else if (auto folder = manager.EnableAutoStart(); !folder) {
      fmt::print("❌ 启用自启失败: {}\n", folder.error().message);
    } else {
      fmt::print("✅ 自启已启用\n");
      fmt::print("🔄 开机后将自动启动服务\n");
      fmt::print("📂 服务运行目录: {}\n", *folder);
    }
  } else if (choice == "2") {
    if (!enabled) {
      fmt::print("⚠️  自启已经禁用\n");
    } else if (auto ok = manager.DisableAutoStart(); !ok) {
      fmt::print("❌ 禁用自启失败: {}\n", ok.error().message);
    } else {
      fmt::print("✅ 自启已禁用\n");
    }
  } else if (choice == "0" || choice == "q") {
    fmt::print("返回主菜单...\n");
  } else {
    fmt::print("❌ 无效选项\n");
  }
  return {};
}

}  // namespace kv::app
