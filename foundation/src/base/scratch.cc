#include "base/scratch.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/process.h"

namespace quilfen::base {
namespace {

// The start time of process `pid` (field 22 of /proc/<pid>/stat), or
// nothing when it has none there (ended, or no /proc).
std::optional<uint64_t> process_start(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold anything, so
  // the fields are counted from the last ')': the state is the first after
  // it, the start time the twentieth.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(at + 1);
  for (int field = 3; field < 22; ++field) {
    size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  rest.remove_prefix(1);
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return start;
}

// The decimal number at the front of `text`, consumed.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return n;
}

}  // namespace

std::string writer_tag() {
  const std::string pid = std::to_string(this_process());
  return pid + "-" + std::to_string(process_start(pid).value_or(0));
}

bool writer_gone(std::string_view name) {
  auto pid = take_number(name);
  if (!pid || *pid == 0 || name.empty() || name.front() != '-') return false;
  name.remove_prefix(1);
  auto start = take_number(name);
  if (!start || *start == 0) return false;
  if (!name.empty() && name.front() != '-' && name.front() != '.') return false;
  auto now = process_start(std::to_string(*pid));
  return !now || *now != *start;
}

void remove_abandoned(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (!writer_gone(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);  // a link itself, not its target
  }
}

}  // namespace quilfen::base
