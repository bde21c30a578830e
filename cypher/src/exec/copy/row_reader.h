// The readers of COPY FROM: one per input format, each handing its file over
// in pieces that many threads can turn into rows at once.
//
// A reader cuts its file, in file order and on the thread that asks, into
// pieces (a run of whole CSV records or JSON lines, a Parquet row group);
// converting a piece into a RowBatch touches nothing shared, so any thread
// may do it. The batches of one file, taken in the order their pieces were
// cut, hold exactly the rows and the first fault that reading the file row
// by row gives: a fault ends its batch (error set, the rows before it kept)
// and is a complete message naming the file and the line (or row).
// Every reader bounds what it reads from the file (line and record lengths,
// JSON nesting), so memory stays bounded by the pieces in flight.
//
// read_in_order (piece_runner.h) runs the pieces on a pool and hands the
// batches over in order. The format dispatch is the small table of
// reader_formats(): a format name, the function that opens a reader and
// the file-name extensions that choose the format.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/interrupt.h"
#include "json/value.h"

namespace quilfen::copy {

// One row of an input file: column name to value, names in byte order; a
// later value under a name replaces an earlier one.
using ImportRow = ValueMap;

// From the "_id" numbers of node files to the node ids created for them; a
// later entry for a number replaces an earlier one. Relationship files look
// a number up twice per row, so numbers up to a bound that grows with the
// entries (files number their rows densely, from 0 or 1) are slots of a
// vector; a number beyond it goes to a hash map, so no number in a file can
// make the vector large.
class ImportIdMap {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void set(uint64_t number, uint64_t node) {
    if (number >= dense_.size() && number < dense_limit() && node != kAbsent) grow(number);
    if (number < dense_.size() && node != kAbsent) {
      // An empty slot's number may still be in the map (with a node id no
      // slot holds).
      if (dense_[number] == kAbsent && (sparse_.empty() || sparse_.erase(number) == 0)) ++count_;
      dense_[number] = node;
      return;
    }
    if (number < dense_.size() && dense_[number] != kAbsent) {
      dense_[number] = kAbsent;  // a node id no slot can hold moves to the map
      --count_;
    }
    if (sparse_.insert_or_assign(number, node).second) ++count_;
  }

  // The node id of a number, or nullptr.
  const uint64_t* find(uint64_t number) const {
    if (number < dense_.size()) return dense_[number] != kAbsent ? &dense_[number] : lookup(number);
    return lookup(number);
  }

 private:
  static constexpr uint64_t kAbsent = ~uint64_t{0};

  uint64_t dense_limit() const { return 2 * static_cast<uint64_t>(count_) + (uint64_t{1} << 16); }

  const uint64_t* lookup(uint64_t number) const {
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(number);
    return it != sparse_.end() ? &it->second : nullptr;
  }

  // Grows the slots past `number`; map entries that now have a slot move in.
  void grow(uint64_t number) {
    size_t size = std::max<size_t>(number + 1, 2 * dense_.size());
    dense_.resize(std::min<uint64_t>(size, dense_limit()), kAbsent);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < dense_.size() && it->second != kAbsent) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<uint64_t> dense_;
  std::unordered_map<uint64_t, uint64_t> sparse_;
  size_t count_ = 0;
};

// The longest line (CSV record, JSON Lines row) a reader accepts.
inline constexpr size_t kMaxLineBytes = size_t{8} << 20;

// The size a text reader aims at for one piece.
inline constexpr size_t kPieceBytes = size_t{256} << 10;

// Reader settings from the COPY options (delimiter and header: the CSV
// reader) and the database (threads).
struct ReaderOptions {
  std::string delimiter = ",";  // one character, in UTF-8
  bool header = true;
  // Threads a reader may use, the caller's included; 1: the caller only.
  uint32_t threads = 1;
  // The size of the pieces a text file is cut into (tests cut tiny ones).
  size_t piece_bytes = kPieceBytes;
  // The file, already open: a reader reads a duplicate of this descriptor
  // (from its start) instead of opening the path, which then only names
  // the file in messages. -1: the reader opens the path.
  int fd = -1;
  // The statement's interrupt, which a wait for a FIFO's writer or bytes
  // hears (file_in.h); null: none.
  base::Interrupt* interrupt = nullptr;
};

// The rows of one piece, in file order.
struct RowBatch {
  std::vector<ImportRow> rows;
  // Where each row lies, for PieceReader::where(): its line (or row) number.
  std::vector<uint64_t> places;
  // The fault that ended the piece, a complete message; empty when none.
  std::string error;
  // The statement's interrupt, which the conversion looks at (null: none).
  base::Interrupt* interrupt = nullptr;

  bool failed() const { return !error.empty(); }
  void clear() {
    rows.clear();
    places.clear();
    error.clear();
  }
  void add(ImportRow row, uint64_t place) {
    rows.push_back(std::move(row));
    places.push_back(place);
  }
  // Whether the statement was asked to stop (asked before the first row
  // and every base::kItemsPerAsk rows after it), which then ends the batch
  // with base::kInterruptedMessage. Converting threads call it between rows.
  bool stopped() {
    if (!base::interrupted_at(interrupt, rows.size())) return false;
    error = base::kInterruptedMessage;
    return true;
  }
};

// One piece of a file; convert() may run on any thread, once.
class RowPiece {
 public:
  virtual ~RowPiece() = default;
  // Fills `out` (cleared) with the piece's rows, or its rows up to a fault.
  virtual void convert(RowBatch& out) = 0;
};

class PieceReader {
 public:
  virtual ~PieceReader() = default;
  // The column names known before any row (a CSV header, or the generated
  // names of a header-less CSV file once its first record was read), or
  // nullptr when the keys of the rows themselves are the only names.
  // Valid once next_piece() has returned its first piece.
  virtual const std::vector<std::string>* column_names() const { return nullptr; }
  // The next piece in file order, or nullptr at the end of the file. Called
  // on one thread at a time. An error is a complete message and comes, in
  // file order, after every piece returned before it.
  virtual std::expected<std::unique_ptr<RowPiece>, std::string> next_piece() = 0;
  // Where the row of place `place` lies, for messages: "line 12 of 'a.csv'".
  virtual std::string where(uint64_t place) const = 0;
};

using PieceReaderResult = std::expected<std::unique_ptr<PieceReader>, std::string>;
using OpenReader = PieceReaderResult (*)(const std::string& path, const ReaderOptions& options);

struct ReaderFormat {
  std::string_view name;
  OpenReader open;
  // The file-name extensions (the text after the name's last '.', compared
  // byte for byte) that choose this format when COPY names none.
  std::span<const std::string_view> extensions;
};

// The formats COPY reads: "csv", "jsonl", "parquet".
std::span<const ReaderFormat> reader_formats();
// The reader of a format name; nullptr for a name not in the table.
OpenReader reader_for(std::string_view format);
// The format a file's name selects: the one listing its extension, else
// "csv" (also for a name without extension).
std::string_view format_of_file(std::string_view path);

PieceReaderResult open_csv_reader(const std::string& path, const ReaderOptions& options);
PieceReaderResult open_jsonl_reader(const std::string& path, const ReaderOptions& options);
PieceReaderResult open_parquet_reader(const std::string& path, const ReaderOptions& options);

// "line N of '<path>'", the place of a row in messages.
std::string line_of(uint64_t line, const std::string& path);
// "failed to open file '<path>': <error>", or the interrupted message as it
// is.
std::string open_failed(const std::string& path, const std::string& error);

// A piece already converted when it was cut (a reader that had to see its
// first rows before cutting on).
class ConvertedPiece final : public RowPiece {
 public:
  explicit ConvertedPiece(RowBatch batch) : batch_(std::move(batch)) {}
  void convert(RowBatch& out) override { out = std::move(batch_); }

 private:
  RowBatch batch_;
};

}  // namespace quilfen::copy
