#include "exec/copy/export_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/scratch.h"
#include "base/try.h"

namespace quilfen::copy {

namespace fs = std::filesystem;

namespace {

std::string os_error() { return std::strerror(errno); }

// Whether a directory entry of that name exists (a dangling link counts).
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// The text of a small regular file, or nothing when it is larger than
// `limit` or cannot be read.
std::optional<std::string> small_file_text(const fs::path& p, size_t limit) {
  if (!plain_file(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > limit) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The files of the target an earlier export wrote, by its copy.cypher.
std::set<std::string> earlier_export(const fs::path& dir, std::span<const ExportLayout> known) {
  size_t limit = 0;
  for (const ExportLayout& l : known) limit = std::max(limit, l.copy_script.size());
  auto text = small_file_text(dir / "copy.cypher", limit);
  if (!text) return {};
  for (const ExportLayout& l : known) {
    if (*text != l.copy_script) continue;
    std::set<std::string> files(std::begin(kExportScripts), std::end(kExportScripts));
    files.emplace(kExportVectorsFile);
    files.insert(l.nodes_file);
    files.insert(l.edges_file);
    return files;
  }
  return {};
}

std::expected<void, std::string> sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  int r = ::fsync(fd);
  std::string error = r != 0 ? os_error() : std::string();
  ::close(fd);
  if (r != 0) return std::unexpected(std::move(error));
  return {};
}

constexpr std::string_view kStagingPrefix = ".export.tmp-";
constexpr std::string_view kSwitchDir = ".export.switch";

}  // namespace

std::expected<SwitchLock, std::string> SwitchLock::take(const fs::path& dir,
                                                        base::Interrupt* interrupt) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("failed to lock '" + dir.string() + "': " + os_error());
  // A try, and a step's sleep after a busy one: a blocking flock() would
  // hear no stop for as long as another process holds the directory.
  int error = 0;
  auto attempt = [&](std::chrono::milliseconds step) {
    error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (error == EWOULDBLOCK) std::this_thread::sleep_for(step);
    return error != EWOULDBLOCK && error != EINTR;
  };
  if (!base::wait_in_steps(attempt, [&] { return base::interrupted(interrupt); })) {
    ::close(fd);
    return base::interrupted_error();
  }
  // No locks on this file system: nothing to hold.
  if (error == 0 || error == ENOLCK || error == EBADF || error == EOPNOTSUPP || error == EINVAL)
    return SwitchLock(fd);
  ::close(fd);
  return std::unexpected("failed to lock '" + dir.string() + "': " + std::strerror(error));
}

SwitchLock::~SwitchLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

std::vector<std::string> export_names(std::span<const ExportLayout> known) {
  std::vector<std::string> names;
  for (const ExportLayout& l : known) {
    names.push_back(l.nodes_file);
    names.push_back(l.edges_file);
  }
  names.emplace_back(kExportVectorsFile);
  names.insert(names.end(), std::begin(kExportScripts), std::end(kExportScripts));
  return names;
}

std::expected<void, std::string> finish_export_switch(const fs::path& dir,
                                                      std::span<const std::string> names) {
  const fs::path from = dir / kSwitchDir;
  if (!entry_exists(from)) return {};
  for (const std::string& name : names) {
    const fs::path p = from / name;
    if (!plain_file(p)) continue;
    // A moved file is gone from the switch: a second finisher running
    // beside this one skips it.
    if (::rename(p.c_str(), (dir / name).c_str()) != 0 && errno != ENOENT)
      return std::unexpected("failed to move " + p.string() + " into place: " + os_error());
  }
  std::error_code ec;
  fs::remove(from, ec);  // only when empty
  if (auto synced = sync_path(dir, O_RDONLY | O_DIRECTORY); !synced)
    return std::unexpected("failed to flush the export directory: " + synced.error());
  return {};
}

std::expected<ExportTarget, std::string> ExportTarget::prepare(const std::string& dir,
                                                               const ExportLayout& mine,
                                                               std::span<const ExportLayout> known,
                                                               base::Interrupt* interrupt) {
  ExportTarget target;
  target.dir_ = dir;
  std::error_code ec;
  for (fs::path p = target.dir_; !p.empty(); p = p.parent_path()) {
    if (entry_exists(p)) break;
    target.created_dirs_.push_back(p);  // deepest first
    if (p == p.parent_path()) break;
  }
  fs::create_directories(target.dir_, ec);
  if (ec) return std::unexpected("failed to create export directory: " + ec.message());
  if (!fs::is_directory(target.dir_, ec))
    return std::unexpected("failed to create export directory: " + dir + " is not a directory");
  // An earlier export killed within its switch is finished first, so the
  // checks below see it whole; one killed before its commit left its
  // staging directory, which goes once its writer has ended.
  const std::vector<std::string> all_names = export_names(known);
  {
    QF_ASSIGN_OR_RETURN(SwitchLock lock, SwitchLock::take(target.dir_, interrupt));
    if (auto finished = finish_export_switch(target.dir_, all_names); !finished)
      return std::unexpected(std::move(finished.error()));
  }
  base::remove_abandoned(target.dir_, kStagingPrefix);

  const std::set<std::string> earlier = earlier_export(target.dir_, known);
  std::vector<std::string> names = {mine.nodes_file, mine.edges_file,
                                    std::string(kExportVectorsFile)};
  names.insert(names.end(), std::begin(kExportScripts), std::end(kExportScripts));
  std::string refused;
  for (const std::string& name : names) {
    const fs::path p = target.dir_ / name;
    if (!entry_exists(p) || (earlier.contains(name) && plain_file(p))) continue;
    refused += (refused.empty() ? "" : ", ") + name;
  }
  if (!refused.empty())
    return std::unexpected("EXPORT DATABASE will not replace " + refused + " in '" + dir +
                           "': no earlier export there wrote them; export into an empty "
                           "directory, or move them away");

  std::random_device random;
  target.staging_ = target.dir_ / (std::string(kStagingPrefix) + base::writer_tag() + "-" +
                                   std::to_string(random()));
  if (::mkdir(target.staging_.c_str(), 0700) != 0)
    return std::unexpected("failed to create export directory: " + os_error());
  return target;
}

ExportTarget::ExportTarget(ExportTarget&& other) noexcept
    : dir_(std::move(other.dir_)),
      staging_(std::move(other.staging_)),
      files_(std::move(other.files_)),
      created_dirs_(std::move(other.created_dirs_)),
      done_(other.done_) {
  other.done_ = true;
}

ExportTarget::~ExportTarget() {
  if (!done_) take_back();
}

std::string ExportTarget::temporary(std::string_view name) {
  files_.emplace_back(name);
  return (staging_ / name).string();
}

std::expected<void, std::string> ExportTarget::commit(base::Interrupt* interrupt) {
  for (const std::string& name : files_) {
    if (auto synced = sync_path(staging_ / name, O_RDONLY); !synced)
      return std::unexpected("failed to write " + (dir_ / name).string() + ": " + synced.error());
  }
  if (auto synced = sync_path(staging_, O_RDONLY | O_DIRECTORY); !synced)
    return std::unexpected("failed to write " + staging_.string() + ": " + synced.error());
  // The lock is waited for before the last look, so the wait still hears a
  // stop; past the look the switch begins and the export completes.
  QF_ASSIGN_OR_RETURN(SwitchLock lock, SwitchLock::take(dir_, interrupt));
  if (interrupt != nullptr && interrupt->close_for_commit())
    return std::unexpected(std::string(base::kInterruptedMessage));
  // The commit: one rename, which fails when the switch of another export
  // into the same target is under way (one whose process holds no lock).
  if (::rename(staging_.c_str(), (dir_ / kSwitchDir).c_str()) != 0)
    return std::unexpected("failed to move " + staging_.string() + " into place: " + os_error());
  done_ = true;
  auto synced = sync_path(dir_, O_RDONLY | O_DIRECTORY);
  QF_TRY(finish_export_switch(dir_, files_));
  if (!synced) return std::unexpected("failed to flush the export directory: " + synced.error());
  return {};
}

void ExportTarget::take_back() {
  std::error_code ec;
  if (!staging_.empty()) fs::remove_all(staging_, ec);
  for (const fs::path& d : created_dirs_) fs::remove(d, ec);  // only when empty
}

}  // namespace quilfen::copy
