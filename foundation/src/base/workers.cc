#include "base/workers.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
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

}  // namespace

uint32_t worker_threads(uint32_t setting, const char* (*getenv_fn)(const char*)) {
  if (static_cast<int32_t>(setting) > 0) return std::min(setting, kMaxWorkerThreads);
  for (const char* name : {"QUILFEN_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* v = getenv_fn(name);
    if (v == nullptr) continue;
    if (auto n = parse_thread_count(v); n && *n > 0)
      return static_cast<uint32_t>(std::min<uint64_t>(*n, kMaxWorkerThreads));
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  return static_cast<uint32_t>(std::min<long>(online, kMaxWorkerThreads));
}

uint32_t worker_threads(uint32_t setting) { return worker_threads(setting, process_getenv); }

}  // namespace quilfen::base
