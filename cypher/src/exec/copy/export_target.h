// ExportTarget: the directory an EXPORT DATABASE writes, and the rule that
// it never loses a file.
//
// Every file is written under a temporary name in the target itself
// (".<name>.tmp-<pid>-<random>", so the final rename stays within one file
// system), and only when all of them are complete are they flushed to disk
// and renamed into place, copy.cypher last; then the directory is flushed.
// A failed or interrupted export removes its temporary files and the
// directories it created (when they hold nothing else), so an earlier
// export in the target stays as it was.
//
// The target may hold anything but files of the export's own names
// ("nodes.<ext>", "edges.<ext>", "schema.cypher", "index.cypher",
// "copy.cypher") that an earlier export did not write. An earlier export is
// recognised by its copy.cypher: a regular file holding, byte for byte, the
// text an export writes; it vouches for the three scripts and for the two
// data files it names. Any other file of the export's names is refused
// before anything is written, and the message names each one.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilfen::copy {

// The files of an export in one format.
struct ExportLayout {
  std::string nodes_file, edges_file;
  std::string copy_script;  // the text of its copy.cypher
};

// The scripts every export writes, in the order they are renamed into place
// (after the data files).
inline constexpr std::string_view kExportScripts[] = {"schema.cypher", "index.cypher",
                                                      "copy.cypher"};

class ExportTarget {
 public:
  // Creates the directory (and its missing parents) when it does not exist,
  // or checks the files of `mine` it holds against the earlier exports
  // `known` (one layout per format) could have written.
  static std::expected<ExportTarget, std::string> prepare(const std::string& dir,
                                                          const ExportLayout& mine,
                                                          std::span<const ExportLayout> known);

  ExportTarget(ExportTarget&& other) noexcept;
  ExportTarget& operator=(ExportTarget&&) = delete;
  // Takes back what an export that did not commit wrote.
  ~ExportTarget();

  // The temporary path to write the file `name` under; commit() renames it
  // to `name`. Files are renamed in the order they were asked for.
  std::string temporary(std::string_view name);

  // Flushes every temporary file and renames it into place, then flushes
  // the directory.
  std::expected<void, std::string> commit();

 private:
  ExportTarget() = default;
  void take_back();

  std::filesystem::path dir_;
  std::string tag_;                                         // "<pid>-<random>"
  std::vector<std::pair<std::string, std::string>> files_;  // (temporary, final)
  std::vector<std::filesystem::path> created_dirs_;         // deepest first
  bool done_ = false;
};

}  // namespace quilfen::copy
