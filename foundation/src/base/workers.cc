#include "base/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quilfen::base {

namespace {

// An unsigned decimal after trimming white space: an optional '+', digits
// only, no overflow.
std::optional<uint64_t> parse_thread_count(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const char* process_getenv(const char* name) { return std::getenv(name); }

// The count the setting or the environment gives, if either gives one.
std::optional<uint32_t> named_count(uint32_t setting, const char* (*getenv_fn)(const char*)) {
  if (static_cast<int32_t>(setting) > 0) return std::min(setting, kMaxWorkerThreads);
  for (const char* name : {"QUILFEN_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* v = getenv_fn(name);
    if (v == nullptr) continue;
    if (auto n = parse_thread_count(v); n && *n > 0)
      return static_cast<uint32_t>(std::min<uint64_t>(*n, kMaxWorkerThreads));
  }
  return std::nullopt;
}

// The processors online (1 when unknown), at most 64.
uint32_t processors_online() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  return static_cast<uint32_t>(std::min<long>(online, kMaxWorkerThreads));
}

}  // namespace

uint32_t worker_threads(uint32_t setting, const char* (*getenv_fn)(const char*)) {
  return named_count(setting, getenv_fn).value_or(processors_online());
}

namespace {

// The text of a small file under /proc (its first 511 bytes); empty when
// it cannot be read.
std::string proc_text(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

// The machine's runnable threads: "<load1> <load5> <load15> <runnable>/<all>
// <last pid>" in /proc/loadavg.
std::optional<uint64_t> machine_runnable() {
  const std::string text = proc_text("/proc/loadavg");
  std::string_view rest(text);
  for (int field = 0; field < 3; ++field) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_thread_count(rest.substr(0, slash));
}

// This process's runnable threads: those whose state, the field after the
// command's closing parenthesis in /proc/self/task/<id>/stat, is R.
std::optional<uint64_t> own_runnable() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    const std::string stat = proc_text(path.c_str());
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

uint32_t runnable_elsewhere() {
  const std::optional<uint64_t> all = machine_runnable();
  const std::optional<uint64_t> own = own_runnable();
  if (!all || !own || *all <= *own) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(*all - *own, UINT32_MAX));
}

uint32_t spinning_team(uint32_t setting, const char* (*getenv_fn)(const char*),
                       uint32_t elsewhere) {
  if (auto named = named_count(setting, getenv_fn)) return *named;
  const uint32_t online = processors_online();
  return elsewhere < online ? online - elsewhere : 1;
}

uint32_t spinning_team(uint32_t setting) {
  return spinning_team(setting, process_getenv, runnable_elsewhere());
}

uint32_t worker_threads(uint32_t setting) { return worker_threads(setting, process_getenv); }

}  // namespace quilfen::base
