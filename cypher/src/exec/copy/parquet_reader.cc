// The Parquet row reader of COPY FROM. The file is read into memory and
// decoded one row group at a time; each row maps every field of the file's
// schema to its converted cell (a later field of the same name wins). A
// string field whose metadata maps "quilfen:json" to "true" holds JSON text,
// which is parsed back into its value (text that does not parse stays a
// string).
//
// With more than one thread, helper threads decode the row groups after the
// one being read, at most one per helper ahead of it, while the caller
// turns rows into values; the rows and the first error are those of the
// caller alone. The rows themselves are made by the caller: values made on
// another thread would be freed on this one, which costs the allocator more
// than making them here.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "parquet/cells.h"
#include "parquet/reader.h"

namespace quilfen::copy {

namespace {

using parquet::Array;
using parquet::Field;

bool has_json_marker(const Field& f) {
  const std::string* v = parquet::find_metadata(f.metadata, "quilfen:json");
  return v && *v == "true" && parquet::is_utf8(f.type);
}

// One decoded row group, or the error that ends the file there.
struct Group {
  std::optional<parquet::RecordBatch> batch;
  std::string error;
};

// The decoded row groups of a file in order. With helper threads, they
// decode the row groups after the caller's, at most a window ahead of it.
class GroupSource {
 public:
  GroupSource(parquet::FileReader file, uint32_t threads) : file_(std::move(file)) {
    const size_t helpers = std::min<size_t>(threads > 1 ? threads - 1 : 0, file_.num_row_groups());
    window_ = helpers + 1;
    for (size_t h = 0; h < helpers; ++h) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; with none the caller decodes
      }
    }
  }

  ~GroupSource() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  const std::vector<Field>& fields() const { return file_.fields(); }

  // The next row group in file order; nullopt after the last one. After a
  // group that failed, its error again.
  std::optional<Group> next() {
    if (!failed_.empty()) return Group{std::nullopt, failed_};
    if (taken_ >= file_.num_row_groups()) return std::nullopt;
    Group group = helpers_.empty() ? decode(taken_) : wait_for(taken_);
    ++taken_;
    if (!group.batch) failed_ = group.error;
    return group;
  }

 private:
  Group decode(size_t g) const {
    Group group;
    try {
      auto batch = file_.read_row_group(g);
      if (batch)
        group.batch = std::move(*batch);
      else
        group.error = batch.error();
    } catch (const std::bad_alloc&) {
      group.error = "out of memory";
    }
    return group;
  }

  Group wait_for(size_t g) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return g - base_ < ready_.size() && ready_[g - base_]; });
    Group group = std::move(*ready_.front());
    ready_.pop_front();
    ++base_;
    lock.unlock();
    cv_.notify_all();  // the window moved on
    return group;
  }

  // A helper: decodes the next row group within the window until none is left.
  void help() {
    for (;;) {
      size_t g;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ < base_ + window_; });
        if (stop_ || next_ >= file_.num_row_groups()) return;
        g = next_++;
      }
      Group group = decode(g);
      {
        std::lock_guard lock(mu_);
        if (ready_.size() <= g - base_) ready_.resize(g - base_ + 1);
        ready_[g - base_] = std::move(group);
      }
      cv_.notify_all();
    }
  }

  const parquet::FileReader file_;
  size_t taken_ = 0;  // the caller's
  std::string failed_;

  // Shared with the helpers, under mu_: decoded groups from base_ on.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Group>> ready_;
  size_t base_ = 0;
  size_t next_ = 0;
  size_t window_ = 1;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

class ParquetReader final : public RowReader {
 public:
  ParquetReader(parquet::FileReader file, std::string path, uint32_t threads)
      : groups_(std::move(file), threads), path_(std::move(path)) {
    const auto& fields = groups_.fields();
    for (const Field& f : fields) json_.push_back(has_json_marker(f));
    // Columns in byte order of their names, the last of equal names kept,
    // so that rows are built already sorted.
    for (size_t i = 0; i < fields.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return fields[a].name < fields[b].name; });
    std::vector<size_t> unique;
    for (size_t k = 0; k < order_.size(); ++k) {
      if (k + 1 < order_.size() && fields[order_[k]].name == fields[order_[k + 1]].name) continue;
      unique.push_back(order_[k]);
    }
    order_ = std::move(unique);
  }

  std::expected<bool, std::string> next(ImportRow& row) override {
    while (!batch_ || row_ >= batch_->num_rows) {
      auto group = groups_.next();
      if (!group) return false;
      if (!group->batch) return std::unexpected("failed to read record batch: " + group->error);
      batch_ = std::move(group->batch);
      row_ = 0;
    }
    std::vector<ImportRow::Entry> entries;
    entries.reserve(order_.size());
    for (size_t i : order_) entries.emplace_back(batch_->fields[i].name, cell(i));
    row = ImportRow::from_sorted_entries(std::move(entries));
    ++row_;
    ++rows_read_;
    return true;
  }

  std::string where() const override {
    return "row " + std::to_string(rows_read_) + " of '" + path_ + "'";
  }

 private:
  Value cell(size_t column) const {
    const Array& a = batch_->columns[column];
    if (!json_[column] || !a.is_valid(row_)) return parquet::cell_value(a, row_);
    std::string_view text = a.text(row_);
    auto parsed = json::parse(text);
    return parsed ? std::move(*parsed) : Value::string(text);
  }

  GroupSource groups_;
  std::string path_;
  std::vector<bool> json_;
  std::vector<size_t> order_;
  std::optional<parquet::RecordBatch> batch_;
  size_t row_ = 0;
  uint64_t rows_read_ = 0;
};

}  // namespace

ReaderResult open_parquet_reader(const std::string& path, const ReaderOptions& options) {
  auto fail = [&] {
    return std::unexpected("failed to open file " + path + ": " + std::strerror(errno));
  };
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail();
  std::streamoff size = in.tellg();
  if (size < 0) return fail();
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return fail();
  auto file = parquet::FileReader::open(std::move(bytes));
  if (!file) return std::unexpected("failed to create reader builder: " + file.error());
  return std::make_unique<ParquetReader>(std::move(*file), path, options.threads);
}

}  // namespace quilfen::copy
