// ExportTarget: the directory an EXPORT DATABASE writes, and the rule that
// it never loses a file.
//
// Every file is written into a staging directory inside the target
// (".export.tmp-<writer>-<random>", base/scratch.h, so that the final
// renames stay within one file system). When all are complete they are
// flushed to disk and the statement's interrupt is asked a last time
// (close_for_commit). Then the switch, in two steps:
//   1. the commit: the staging directory is renamed to ".export.switch" in
//      one step, and the target directory flushed. Before it the target
//      holds the earlier export; from it on, the new one;
//   2. each file is moved from ".export.switch" to its name in the target
//      (the data files first, copy.cypher last), and the emptied directory
//      removed.
// A process killed within step 2 leaves ".export.switch" behind with the
// files not yet moved; the next EXPORT or IMPORT DATABASE of the target
// finishes the moves before anything else (finish_export_switch), so what
// either sees is the new export whole, never a mix of two. The switch, from
// the commit to the last move, holds the directory's SwitchLock; IMPORT
// DATABASE holds it while it finishes a pending switch and opens every file
// it reads, so it reads one export even when another one is switched in
// while it loads the files. Once the commit
// is reached the export completes and returns normally; a stop asked
// after the last look is too late for it.
//
// A failed or interrupted export removes its staging directory and the
// directories it created (when they hold nothing else), so an earlier
// export in the target stays as it was; one killed before its commit left
// its staging directory behind, which the next export into the target
// removes once the process that wrote it has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"

namespace quilfen::copy {

// The files of an export in one format.
struct ExportLayout {
  std::string nodes_file, edges_file;
  std::string copy_script;  // the text of its copy.cypher
};

// The embeddings file every export writes, in every format, moved into
// place after the data files (vector_file.h).
inline constexpr std::string_view kExportVectorsFile = "vectors.bin";
// The scripts every export writes, in the order they are moved into place
// (after the data files and the embeddings).
inline constexpr std::string_view kExportScripts[] = {"schema.cypher", "index.cypher",
                                                      "copy.cypher"};

class ExportTarget {
 public:
  // Creates the directory (and its missing parents) when it does not exist,
  // or checks the files of `mine` it holds against the earlier exports
  // `known` (one layout per format) could have written. A wait for the
  // directory's SwitchLock hears `interrupt` (may be null).
  static std::expected<ExportTarget, std::string> prepare(const std::string& dir,
                                                          const ExportLayout& mine,
                                                          std::span<const ExportLayout> known,
                                                          base::Interrupt* interrupt);

  ExportTarget(ExportTarget&& other) noexcept;
  ExportTarget& operator=(ExportTarget&&) = delete;
  // Takes back what an export that did not commit wrote.
  ~ExportTarget();

  // The temporary path to write the file `name` under; commit() moves it
  // to `name`. Files are moved in the order they were asked for.
  std::string temporary(std::string_view name);

  // Flushes every temporary file, waits for the directory's SwitchLock,
  // takes the last look at `interrupt` (may be null; a stop, in the wait or
  // at the look, fails with the interrupted message and changes nothing)
  // and switches the target to the new files.
  std::expected<void, std::string> commit(base::Interrupt* interrupt);

 private:
  ExportTarget() = default;
  void take_back();

  std::filesystem::path dir_;
  std::filesystem::path staging_;
  std::vector<std::string> files_;                   // in the order they move
  std::vector<std::filesystem::path> created_dirs_;  // deepest first
  bool done_ = false;
};

// The lock of a directory's switch: flock() on the directory itself, so it
// adds no file to the directory and ends with its process. Held only for
// the moment of a switch, or of opening an export's files.
class SwitchLock {
 public:
  // Waits for the lock in the steps of base::wait_in_steps, giving up
  // with the interrupted message once `interrupt` (may be null) is asked to
  // stop. A file system that keeps no such locks (some network ones) gives
  // a lock that holds nothing: the switch then works as it did before
  // locks were taken.
  static std::expected<SwitchLock, std::string> take(const std::filesystem::path& dir,
                                                     base::Interrupt* interrupt);

  SwitchLock(SwitchLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SwitchLock& operator=(SwitchLock&&) = delete;
  ~SwitchLock();

 private:
  explicit SwitchLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Every name an export of one of the `known` layouts writes: the data
// files, the embeddings, then the scripts (copy.cypher last).
std::vector<std::string> export_names(std::span<const ExportLayout> known);

// Finishes the switch of an export into `dir` that was killed after its
// commit: moves the files left in ".export.switch" into place, `names` (the
// names an export writes) in order. Nothing to do when there is none. The
// caller holds the directory's SwitchLock.
std::expected<void, std::string> finish_export_switch(const std::filesystem::path& dir,
                                                      std::span<const std::string> names);

}  // namespace quilfen::copy
