#include "exec/copy/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/copy/copy_from.h"
#include "exec/copy/export.h"
#include "exec/copy/export_target.h"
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

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The statements of a schema or index script, each checked to be an index
// or constraint creation. nullopt-equivalent (empty) when the file is absent.
std::expected<std::vector<std::string>, std::string> read_script(const fs::path& dir,
                                                                 const char* name,
                                                                 const char* error_word) {
  fs::path path = dir / name;
  if (!regular_file(path)) return std::vector<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(std::string("failed to read ") + name + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxScriptBytes)
      return std::unexpected(std::string("failed to read ") + name + ": longer than " +
                             std::to_string(kMaxScriptBytes) + " bytes");
  }
  if (in.bad()) return std::unexpected(std::string("failed to read ") + name + ": read error");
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

// Whether `path`, relative to `dir`, stays inside it.
Status check_copy_path(const fs::path& dir, const std::string& path) {
  auto refuse = [&] {
    return std::unexpected("COPY path '" + path + "' leaves the import directory");
  };
  if (path.empty() || path.front() == '/') return refuse();
  for (const auto& part : fs::path(path))
    if (part == "..") return refuse();
  std::error_code ec;
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return {};
  fs::path target = fs::weakly_canonical(dir / path, ec);
  if (ec) return {};
  auto rel = target.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return refuse();
  return {};
}

// The COPY lines of copy.cypher. Without one there is no export to import:
// a directory without the file, with something else under its name, or
// with no COPY line in it is refused rather than imported as nothing.
std::expected<std::vector<parser::Statement::Copy>, std::string> read_copy_script(
    const fs::path& dir) {
  std::vector<parser::Statement::Copy> copies;
  fs::path path = dir / "copy.cypher";
  auto no_export = [&](std::string_view why) {
    return std::unexpected("no export in '" + dir.string() + "': copy.cypher " + std::string(why));
  };
  std::error_code ec;
  if (!fs::exists(path, ec)) return no_export("is missing");
  if (!regular_file(path)) return no_export("is not a regular file");
  auto lines = LineReader::open(path.string());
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
    QF_TRY(check_copy_path(dir, copy.path));
    copy.path = (dir / copy.path).string();
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return no_export("holds no COPY line");
  return copies;
}

// A descriptor, closed with its holder.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

// Opens a file of the export for reading. Without blocking: a FIFO under
// the name would wait for a writer; it, and every other file that is not a
// regular one once opened, is refused, naming it.
std::expected<OpenFile, std::string> open_regular(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) {
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW) != 0) return not_regular(path, S_IFLNK);
    return std::unexpected("failed to open file '" + path + "': " + std::strerror(errno));
  }
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("failed to open file '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  return file;
}

// The embeddings file. Only a missing one means an export without
// embeddings (one written before they were exported); anything else under
// its name that is not a regular file, a symbolic link included (as an
// export writes none), fails the import rather than dropping them.
std::expected<std::optional<OpenFile>, std::string> open_vectors_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<OpenFile>();
    return std::unexpected("failed to open file '" + path.string() + "': " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path.string(), st.st_mode);
  // O_NOFOLLOW: a link put in its place since is refused as well.
  QF_ASSIGN_OR_RETURN(OpenFile file, open_regular(path.string(), O_NOFOLLOW));
  return std::optional<OpenFile>(std::move(file));
}

// What an import reads: the statements of the scripts, the COPY lines and
// their files, each open (one descriptor per line).
struct ExportFiles {
  std::vector<std::string> schema, index;
  std::vector<parser::Statement::Copy> copies;
  std::vector<OpenFile> data;
  // Per COPY line: whether its file is one an export writes relationships to.
  std::vector<bool> edges_files;
  // The embeddings file, when the export has one (older ones do not).
  std::optional<OpenFile> vectors_fd;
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
  ExportFiles files;
  QF_ASSIGN_OR_RETURN(files.schema, read_script(dir, "schema.cypher", "schema"));
  QF_ASSIGN_OR_RETURN(files.copies, read_copy_script(dir));
  QF_ASSIGN_OR_RETURN(files.index, read_script(dir, "index.cypher", "index"));
  const std::vector<std::string> edges_names = export_edges_files();
  for (const parser::Statement::Copy& copy : files.copies) {
    QF_ASSIGN_OR_RETURN(OpenFile file, open_regular(copy.path, 0));
    files.data.push_back(std::move(file));
    const bool edges =
        std::any_of(edges_names.begin(), edges_names.end(),
                    [&](const std::string& name) { return copy.path == (dir / name).string(); });
    files.edges_files.push_back(edges);
  }
  const fs::path vectors = dir / kExportVectorsFile;
  QF_ASSIGN_OR_RETURN(std::optional<OpenFile> vectors_file, open_vectors_file(vectors));
  if (vectors_file) {
    files.vectors_fd.emplace(std::move(*vectors_file));
    QF_ASSIGN_OR_RETURN(VectorFileReader reader,
                        VectorFileReader::open(files.vectors_fd->fd(), vectors.string()));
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
