#include "tasks/service_facts.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/procinfo.hpp"
#include "platform/text.hpp"

namespace kv::tasks {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(1);
// A process-table tool that does not answer in this time counts as having found nothing.
constexpr auto kToolTimeout = std::chrono::seconds(5);
// Daemons started under another name than "kel-varda" plus "daemon" side by side (a
// versioned copy, "kel-varda-1.2 daemon") still mention this.
constexpr const char* kBroadPattern = "kel-varda";

// pgrep's arguments for the processes of this user whose full command line holds
// `pattern`. The service is a per-user one: another user's daemon, from whatever folder, is
// neither ours to report nor ours to stop.
std::vector<std::string> pgrepArgs(const std::string& pattern) {
  return {"-U", std::to_string(platform::CurrentUserId()), "-f", pattern};
}

// The process ids that pgrep prints for pgrepArgs(pattern), this process left out; nullopt
// when it finds nothing or cannot run.
std::optional<std::vector<int>> pgrep(const std::string& pattern) {
  auto run = platform::RunCaptured("pgrep", pgrepArgs(pattern), kToolTimeout);
  if (!run || run->timedOut || !run->status.Success()) return std::nullopt;
  std::vector<int> pids;
  const int self = platform::CurrentProcessId();
  std::string_view out = run->output;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    auto pid = platform::ParseInt64(line);
    if (pid && *pid > 0 && *pid <= INT_MAX && *pid != self) pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

bool narrowProbe() {
  auto run = platform::RunCaptured("pgrep", pgrepArgs(kDaemonCommandPattern), kToolTimeout);
  return run && !run->timedOut && run->status.Success();
}

bool isIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string bracketed(std::string_view host) {
  if (isIPv6Literal(host)) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace

std::string ServiceEndpoint::URL() const {
  return fmt::format("http://{}:{}", bracketed(Host), Port);
}

ServiceEndpoint EndpointFor(const config::Config* cfg) {
  ServiceEndpoint ep;
  if (cfg == nullptr) return ep;
  auto addr = config::ParseListenAddr(cfg->ListenAddr);
  if (!addr) return ep;
  // A listener on every interface is reached here through this machine's own name.
  const bool wildcard = addr->Host.empty() || platform::ClassifyAddress(addr->Host) ==
                                                  platform::AddressKind::kUnspecified;
  ep.Host = wildcard ? config::kDefaultListenHost : addr->Host;
  ep.Port = addr->Port;
  // The server takes "health" below its base path with or without a slash between them;
  // the one-slash form is the one a user would type.
  ep.HealthPath = cfg->BasePath;
  if (ep.HealthPath.empty() || ep.HealthPath.back() != '/') ep.HealthPath += '/';
  ep.HealthPath += "health";
  return ep;
}

ServiceEndpoint CurrentEndpoint() {
  auto cfg = config::LoadConfig();
  return EndpointFor(cfg ? &*cfg : nullptr);
}

bool ServiceAnswers(const ServiceEndpoint& endpoint) {
  return platform::CanConnect(endpoint.Host, endpoint.Port, kProbeTimeout);
}

bool IsDaemonCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "daemon") return false;
  std::string_view program = args[0];
  auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program.find("kel-varda") != std::string_view::npos;
}

std::vector<int> FindDaemonProcesses(const std::string& pattern) {
  std::vector<int> daemons;
  auto pids = pgrep(pattern);
  if (!pids) return daemons;
  for (int pid : *pids) {
    // A process that ended meanwhile, or that we may not look at, is left alone.
    auto info = platform::InspectProcess(pid);
    if (info && IsDaemonCommandLine(info->args)) daemons.push_back(pid);
  }
  return daemons;
}

int TerminateDaemons(const std::string& pattern) {
  int signalled = 0;
  for (int pid : FindDaemonProcesses(pattern)) {
    if (platform::SignalProcess(pid, SIGTERM)) ++signalled;
  }
  return signalled;
}

int TerminateAllDaemons() {
  // Only kel-varda daemons are signalled: an editor on daemon.log or a shell in a kel-varda
  // folder matches the patterns too, and so may the tool that asks.
  int signalled = TerminateDaemons(kDaemonCommandPattern);
  if (signalled == 0) signalled = TerminateDaemons(kBroadPattern);
  return signalled;
}

bool AnotherUsersListener(const ServiceEndpoint& endpoint) {
  auto owners = platform::ListenerOwners(endpoint.Port);
  if (!owners || owners->empty()) return false;
  return std::find(owners->begin(), owners->end(), platform::CurrentUserId()) == owners->end();
}

bool IsDaemonRunning(const ServiceEndpoint& endpoint) {
  if (ServiceAnswers(endpoint) && !AnotherUsersListener(endpoint)) return true;
  if (narrowProbe()) return true;
  return !FindDaemonProcesses(kBroadPattern).empty();
}

bool IsDaemonRunning() { return IsDaemonRunning(CurrentEndpoint()); }

std::string PidFilePath(std::string_view dataDir) {
  return platform::JoinPath(dataDir, "scheduler.pid");
}
std::string PidFilePath() { return PidFilePath(platform::UserDataDir()); }

std::string DaemonLogPath(std::string_view dataDir) {
  return platform::JoinPath(dataDir, "daemon.log");
}
std::string DaemonLogPath() { return DaemonLogPath(platform::UserDataDir()); }

std::optional<pid_t> RunningDaemonPid() {
  auto text = platform::ReadFile(PidFilePath());
  if (!text) return std::nullopt;
  auto parsed = platform::ParseInt64(*text);
  if (!parsed || *parsed <= 0 || *parsed > INT_MAX) return std::nullopt;
  const auto pid = static_cast<pid_t>(*parsed);
  // A pid file outlives its daemon (a killed one never removes it), and the number may since
  // belong to anything else.
  auto info = platform::InspectProcess(pid);
  auto self = platform::ExecutablePath();
  if (!info || !self || info->executable != *self) return std::nullopt;
  if (info->args.size() < 2 || info->args[1] != "daemon") return std::nullopt;
  return pid;
}

Status LaunchDaemon() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Wrap(exe.error(), "获取程序路径失败");
  platform::SpawnOptions opts;
  opts.nullStdin = true;
  opts.newProcessGroup = true;
  // The daemon shares our output: what we printed so far must come before its lines.
  std::fflush(stdout);
  auto child = platform::Spawn(*exe, {"daemon"}, opts);
  if (!child) return Wrap(child.error(), "启动daemon失败");
  child->Detach();
  return {};
}

}  // namespace kv::tasks
