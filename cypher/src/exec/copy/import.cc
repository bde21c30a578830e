#include "exec/copy/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/copy/copy_from.h"
#include "exec/copy/export.h"
#include "exec/copy/export_target.h"
#include "exec/copy/file_in.h"
#include "exec/copy/line_reader.h"
#include "exec/copy/vector_file.h"
#include "graph/snapshots.h"
#include "graph/vector/vector_operations.h"
#include "graph/write.h"
#include "parser/parse.h"
#include "temporal/parse.h"

namespace quilfen::copy {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxScriptBytes = size_t{64} << 20;

using Status = std::expected<void, std::string>;

// What a file that is not a regular one is, for messages.
const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::unexpected<std::string> not_regular(const std::string& path, mode_t mode) {
  return std::unexpected("'" + path + "' is " + file_kind(mode) +
                         ", not a regular file: an export's files are regular files");
}

std::unexpected<std::string> cannot_open(const std::string& path, int error) {
  return std::unexpected("failed to open file '" + path + "': " + std::strerror(error));
}

// The directory an import reads, open, so that every file is found from it
// one name at a time.
class ExportDir {
 public:
  static std::expected<ExportDir, std::string> open(const fs::path& dir,
                                                    base::Interrupt* interrupt) {
    QF_ASSIGN_OR_RETURN(InFile fd, InFile::open(dir.string(), interrupt, O_DIRECTORY));
    return ExportDir(dir, std::move(fd), interrupt);
  }

  const fs::path& path() const { return path_; }

  // Opens the file `relative` names inside the directory for reading; nullopt
  // when it (or a directory on the way) does not exist. Every file of an
  // export is read by this one rule: it must be a regular file reached
  // without a symbolic link (an export writes none); anything else under
  // the name (a link, wherever it leads, a directory, a FIFO, a device, a
  // socket) is refused, naming it, and is not opened (a device's open may
  // act; a FIFO's would wait for a writer).
  std::expected<std::optional<InFile>, std::string> open_file(const fs::path& relative) const {
    const std::string shown = (path_ / relative).string();
    std::vector<std::string> names;
    for (const fs::path& part : relative)
      if (!part.empty() && part != ".") names.push_back(part.string());
    if (names.empty()) return not_regular(shown, S_IFDIR);
    std::optional<InFile> below;  // the directory on the way, once below this one
    for (size_t i = 0; i < names.size(); ++i) {
      const int at = below ? below->fd() : dir_.fd();
      const bool last = i + 1 == names.size();
      struct stat st {};
      if (::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return cannot_open(shown, errno);
      }
      if (!last && !S_ISDIR(st.st_mode)) {
        fs::path on_the_way = path_;
        for (size_t j = 0; j <= i; ++j) on_the_way /= names[j];
        if (S_ISLNK(st.st_mode)) return not_regular(on_the_way.string(), st.st_mode);
        return cannot_open(shown, ENOTDIR);
      }
      if (last && !S_ISREG(st.st_mode)) return not_regular(shown, st.st_mode);
      // O_NOFOLLOW: a link put in the name's place since is refused as well.
      const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
      int fd = ::openat(at, names[i].c_str(), flags);
      if (fd < 0) {
        if (errno == ELOOP) return not_regular(shown, S_IFLNK);
        if (errno == ENOENT) return std::nullopt;
        return cannot_open(shown, errno);
      }
      auto file = InFile::adopt(fd, interrupt_);
      if (!file) return std::unexpected("failed to open file '" + shown + "': " + file.error());
      // What was opened is looked at again: the name may have changed since.
      if (last && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        return not_regular(shown, st.st_mode);
      if (last) return std::optional<InFile>(std::move(*file));
      below.emplace(std::move(*file));
    }
    return std::nullopt;  // not reached: the last name returns
  }

 private:
  ExportDir(fs::path path, InFile dir, base::Interrupt* interrupt)
      : path_(std::move(path)), dir_(std::move(dir)), interrupt_(interrupt) {}

  fs::path path_;
  InFile dir_;
  base::Interrupt* interrupt_;
};

// The whole text of a script, read from its start, at most kMaxScriptBytes.
std::expected<std::string, std::string> read_text(InFile& file, const char* name) {
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) {
      if (is_interrupted(n.error())) return std::unexpected(std::move(n.error()));
      return std::unexpected(std::string("failed to read ") + name + ": " + n.error());
    }
    if (*n == 0) return text;
    text.append(buf, *n);
    if (text.size() > kMaxScriptBytes)
      return std::unexpected(std::string("failed to read ") + name + ": longer than " +
                             std::to_string(kMaxScriptBytes) + " bytes");
  }
}

// The statements of a schema or index script, each checked to be an index
// or constraint creation; none when the file is missing.
std::expected<std::vector<std::string>, std::string> read_script(const ExportDir& dir,
                                                                 const char* name,
                                                                 const char* error_word) {
  QF_ASSIGN_OR_RETURN(std::optional<InFile> file, dir.open_file(name));
  if (!file) return std::vector<std::string>{};
  QF_ASSIGN_OR_RETURN(std::string text, read_text(*file, name));
  std::vector<std::string> statements = split_script(text);
  for (const std::string& st : statements) {
    auto parsed = parser::parse_query(st);
    if (!parsed)
      return std::unexpected(std::string(error_word) + " error on '" + st +
                             "': parse error: " + parsed.error());
    const auto& v = parsed->statement;
    if (!v.is<parser::Statement::CreateIndex>() && !v.is<parser::Statement::CreateConstraint>())
      return std::unexpected(std::string("unexpected statement in ") + name + ": " + st +
                             " (only CREATE INDEX and CREATE CONSTRAINT may appear here)");
  }
  return statements;
}

// Whether `path`, relative to the import directory, stays inside it by its
// names; a symbolic link on the way, which could lead out, is refused when
// the file is opened (ExportDir::open_file).
Status check_copy_path(const std::string& path) {
  auto refuse = [&] {
    return std::unexpected("COPY path '" + path + "' leaves the import directory");
  };
  if (path.empty() || path.front() == '/') return refuse();
  for (const auto& part : fs::path(path))
    if (part == "..") return refuse();
  return {};
}

// The COPY lines of copy.cypher. Without one there is no export to import:
// a directory without the file, with something else under its name, or
// with no COPY line in it is refused rather than imported as nothing.
std::expected<std::vector<parser::Statement::Copy>, std::string> read_copy_script(
    const ExportDir& export_dir) {
  std::vector<parser::Statement::Copy> copies;
  const fs::path& dir = export_dir.path();
  auto no_export = [&](std::string_view why) {
    return std::unexpected("no export in '" + dir.string() + "': copy.cypher " + std::string(why));
  };
  QF_ASSIGN_OR_RETURN(std::optional<InFile> file, export_dir.open_file("copy.cypher"));
  if (!file) return no_export("is missing");
  auto lines = LineReader::open((dir / "copy.cypher").string(), file->fd());
  if (!lines) return std::unexpected("failed to open copy.cypher: " + lines.error());
  for (;;) {
    auto line = lines->next();
    if (!line) return std::unexpected("failed to read line from copy.cypher: " + line.error());
    if (!*line) break;
    std::string_view text = temporal::trim_unicode_space((*line)->text);
    if (text.empty() || text.starts_with("//") || text.starts_with("--")) continue;
    if (text.ends_with(';')) text.remove_suffix(1);
    auto parsed = parser::parse_query(text);
    if (!parsed)
      return std::unexpected("parse error on copy line '" + std::string(text) +
                             "': parse error: " + parsed.error());
    if (!parsed->statement.is<parser::Statement::Copy>())
      return std::unexpected("unexpected statement in copy.cypher: " + std::string(text));
    auto copy = parsed->statement.get<parser::Statement::Copy>();
    QF_TRY(check_copy_path(copy.path));
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return no_export("holds no COPY line");
  return copies;
}

// What an import reads: the statements of the scripts, the COPY lines and
// their files, each open (one descriptor per line).
struct ExportFiles {
  std::vector<std::string> schema, index;
  std::vector<parser::Statement::Copy> copies;
  std::vector<InFile> data;
  // Per COPY line: whether its file is one an export writes relationships to.
  std::vector<bool> edges_files;
  // The embeddings file, when the export has one (older ones do not).
  std::optional<InFile> vectors_fd;
  std::optional<VectorFileReader> vectors;
};

// Reads the scripts and opens every data file under the directory's switch
// lock, after finishing a switch an export killed within it left: an
// export switched in meanwhile waits, so the files are those of one export,
// whatever happens to the names while they are loaded. The wait for the
// lock hears `interrupt`.
std::expected<ExportFiles, std::string> open_export(const fs::path& dir,
                                                    base::Interrupt* interrupt) {
  QF_ASSIGN_OR_RETURN(SwitchLock lock, SwitchLock::take(dir, interrupt));
  QF_TRY(finish_export(dir.string()));
  QF_ASSIGN_OR_RETURN(ExportDir export_dir, ExportDir::open(dir, interrupt));
  ExportFiles files;
  QF_ASSIGN_OR_RETURN(files.schema, read_script(export_dir, "schema.cypher", "schema"));
  QF_ASSIGN_OR_RETURN(files.copies, read_copy_script(export_dir));
  QF_ASSIGN_OR_RETURN(files.index, read_script(export_dir, "index.cypher", "index"));
  const std::vector<std::string> edges_names = export_edges_files();
  for (parser::Statement::Copy& copy : files.copies) {
    QF_ASSIGN_OR_RETURN(std::optional<InFile> file, export_dir.open_file(copy.path));
    // The file is read from this descriptor; the path names it in messages.
    const std::string relative = std::exchange(copy.path, (dir / copy.path).string());
    if (!file) return cannot_open(copy.path, ENOENT);
    files.data.push_back(std::move(*file));
    const bool edges = std::any_of(edges_names.begin(), edges_names.end(),
                                   [&](const std::string& name) { return relative == name; });
    files.edges_files.push_back(edges);
  }
  // Only a missing embeddings file means an export without embeddings (one
  // written before they were exported).
  QF_ASSIGN_OR_RETURN(files.vectors_fd, export_dir.open_file(kExportVectorsFile));
  if (files.vectors_fd) {
    QF_ASSIGN_OR_RETURN(
        VectorFileReader reader,
        VectorFileReader::open(files.vectors_fd->fd(), (dir / kExportVectorsFile).string()));
    files.vectors.emplace(std::move(reader));
  }
  return files;
}

// Stores the embeddings of the file on the nodes the node file's "_id"
// numbers were loaded as.
Status load_vectors(graph::WriteScope& scope, VectorFileReader& file, const ImportIdMap& ids,
                    base::Interrupt* interrupt) {
  const VectorFileHeader& header = file.header();
  auto load =
      vector::EmbeddingLoad::begin(scope, header.options, header.config_stored, header.count > 0);
  if (!load)
    return std::unexpected(std::string(kExportVectorsFile) + ": " + load.error().to_string());
  uint64_t id = 0;
  std::vector<float> v;
  // An "_id" names one node: a second embedding for it is a damaged file,
  // not a replacement.
  std::unordered_set<uint64_t> seen;
  for (uint64_t step = 0;; ++step) {
    if (base::interrupted_at(interrupt, step)) return base::interrupted_error();
    QF_ASSIGN_OR_RETURN(bool more, file.next(id, v));
    if (!more) return {};
    if (!seen.insert(id).second)
      return std::unexpected(std::string(kExportVectorsFile) + ": _id " + std::to_string(id) +
                             " has more than one embedding");
    const uint64_t* node = ids.find(id);
    if (node == nullptr)
      return std::unexpected(std::string(kExportVectorsFile) + ": the embedding of _id " +
                             std::to_string(id) + " belongs to no node of the node file");
    if (auto put = load->put(*node, v); !put)
      return std::unexpected(std::string(kExportVectorsFile) + ": the embedding of _id " +
                             std::to_string(id) + ": " + put.error().to_string());
  }
}

Status run_all(const std::vector<std::string>& statements, const RunStatement& run,
               const char* error_word) {
  for (const std::string& st : statements) {
    if (auto r = run(st); !r)
      return std::unexpected(std::string(error_word) + " error on '" + st + "': " + r.error());
  }
  return {};
}

}  // namespace

std::vector<std::string> split_script(std::string_view text) {
  std::vector<std::string> out;
  auto push = [&](std::string_view piece) {
    piece = temporal::trim_unicode_space(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == '\\' && quote != '`' && i + 1 < text.size()) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      push(text.substr(start, i - start));
      start = i + 1;
    }
  }
  push(text.substr(start));
  return out;
}

std::expected<std::vector<std::vector<Value>>, std::string> import_database(
    const exec::QueryContext& qc, const parser::Statement::ImportDatabase& s,
    const RunStatement& run) {
  graph::Graph& graph = qc.graph();
  std::error_code ec;
  fs::path dir(s.path);
  if (!fs::is_directory(dir, ec))
    return std::unexpected("import path '" + s.path + "' is not a directory");
  // Everything is read, checked and opened before the first write.
  QF_ASSIGN_OR_RETURN(ExportFiles files, open_export(dir, qc.statement.interrupt()));

  if (auto r = graph::prepare_for_loads(graph); !r)
    return std::unexpected("failed to rebuild CSR after import: " + r.error().to_string());
  // One write holds every phase: the statements and COPY lines run inside
  // it (their writes, given this statement's context, join it), so a
  // failure anywhere leaves the database as it was and the import can
  // simply be run again.
  graph::LoadedRange loaded;
  using Records = std::vector<std::vector<Value>>;
  auto records = graph::write(
      qc.statement,
      [&](graph::WriteScope& scope) -> std::expected<Records, std::string> {
        QF_TRY(run_all(files.schema, run, "schema"));
        Records out;
        ImportIdMap ids;
        // Schema and index declarations change no adjacency, so what the
        // COPY lines created is all the snapshot refresh has to add.
        loaded.valid = true;
        loaded.version_before = scope.txn.id() - 1;
        loaded.version_after = scope.txn.id();
        for (size_t i = 0; i < files.copies.size(); ++i) {
          const parser::Statement::Copy& copy = files.copies[i];
          QF_ASSIGN_OR_RETURN(CopyOutcome outcome, copy_from(qc, copy, ids, files.data[i].fd()));
          // A file without rows does not tell what it holds: the export's
          // relationship file holds relationships.
          if (outcome.count == 0 && files.edges_files[i]) outcome.relationships = true;
          out.push_back(copy_result_row(outcome, copy.target));
          loaded.include(outcome.loaded);
        }
        if (files.vectors)
          QF_TRY(load_vectors(scope, *files.vectors, ids, qc.statement.interrupt()));
        QF_TRY(run_all(files.index, run, "index"));
        return out;
      },
      [](const graph::GraphError& e) { return "import failed: " + e.to_string(); });
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto r = graph::refresh_snapshot(graph, &loaded); !r)
    return std::unexpected("failed to rebuild CSR after import: " + r.error().to_string());
  return std::move(*records);
}

}  // namespace quilfen::copy
