#include "tasks/scheduler_state.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/localtime.hpp"
#include "platform/paths.hpp"

namespace kv::tasks {
namespace {

constexpr std::string_view kUserStoppedPattern = "\"user_stopped\": true";
constexpr std::string_view kScheduledPattern = "\"scheduled\": true";

std::string formatTime(const std::optional<TimePoint>& t) {
  if (!t) return std::string(platform::kUnsetTimeRFC3339);
  return platform::FormatRFC3339Local(
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t)));
}

}  // namespace

std::string FormatState(const State& state) {
  return fmt::format(
      "{{\n  \"user_stopped\": {},\n  \"scheduled\": {},\n  \"last_update_time\": \"{}\",\n"
      "  \"last_stop_time\": \"{}\",\n  \"last_start_time\": \"{}\"\n}}",
      state.UserStopped, state.Scheduled, formatTime(state.LastUpdateTime),
      formatTime(state.LastStopTime), formatTime(state.LastStartTime));
}

bool contains(std::string_view text, std::string_view pattern) {
  return text.size() >= pattern.size() && findSubstring(text, pattern);
}

bool findSubstring(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

SchedulerState::SchedulerState(std::string configDir)
    : m_configDir(std::move(configDir)),
      m_stateFile(platform::JoinPath(m_configDir, "scheduler_state.json")) {}

SchedulerState NewSchedulerState() { return SchedulerState(platform::UserDataDir()); }

Result<std::optional<State>> SchedulerState::loadState() const {
  // Looking first keeps "no file yet", a normal state, apart from real read failures.
  KV_TRY_ASSIGN(auto found, platform::Stat(m_stateFile));
  if (!found) return std::optional<State>{};
  KV_TRY_ASSIGN(std::string content, platform::ReadFile(m_stateFile));

  State state;
  state.LastUpdateTime = std::chrono::system_clock::now();
  if (!content.empty()) {
    state.UserStopped = contains(content, kUserStoppedPattern);
    state.Scheduled = contains(content, kScheduledPattern);
  }
  return std::optional<State>{state};
}

Result<bool> SchedulerState::GetUserStopped() const {
  KV_TRY_ASSIGN(auto state, loadState());
  return state ? state->UserStopped : false;
}

bool SchedulerState::IsScheduled() const {
  auto state = loadState();
  return state && *state && (*state)->Scheduled;
}

Status SchedulerState::SetScheduled(bool scheduled) const {
  KV_TRY_ASSIGN(auto loaded, loadState());
  State state = loaded.value_or(State{});
  state.Scheduled = scheduled;
  state.LastUpdateTime = std::chrono::system_clock::now();
  state.LastStopTime.reset();
  state.LastStartTime.reset();
  return saveState(state);
}

Status SchedulerState::CreateDefault() const {
  KV_TRY_ASSIGN(auto found, platform::Stat(m_stateFile));
  if (found) return {};
  if (auto ok = platform::MakeDirs(m_configDir, 0755); !ok) {
    return Wrap(ok.error(), "创建配置目录失败");
  }
  State state;
  state.Scheduled = true;
  state.LastUpdateTime = std::chrono::system_clock::now();
  // Created exclusively: a file that the menu writes meanwhile is the user's and stands.
  if (auto ok = platform::WriteNewFile(m_stateFile, FormatState(state), 0644); !ok) {
    auto again = platform::Stat(m_stateFile);
    if (again && again->has_value()) return {};
    return ok;
  }
  return {};
}

Status SchedulerState::saveState(const State& state) const {
  if (auto ok = platform::MakeDirs(m_configDir, 0755); !ok) {
    return Wrap(ok.error(), "创建配置目录失败");
  }
  return platform::ReplaceFileAtomic(m_stateFile, FormatState(state), 0644);
}

}  // namespace kv::tasks
