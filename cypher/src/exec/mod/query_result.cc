#include "exec/mod/query_result.h"

#include <algorithm>
#include <utility>

#include "exec/expr/value_model.h"
#include "json/writer.h"

namespace quilfen::exec {

void ensure_record_keys(QueryResult& result) {
  if (!result.record_keys.empty() || result.records.empty()) return;
  result.record_keys.reserve(result.records.size());
  for (const auto& record : result.records) {
    result.record_keys.push_back(expr::row_key_string(record));
  }
}

void drop_repeated_records(QueryResult& result, std::unordered_set<std::string>& seen) {
  size_t kept = 0;
  for (size_t i = 0; i < result.records.size(); ++i) {
    if (!seen.insert(result.record_keys[i]).second) continue;
    if (kept != i) {
      result.records[kept] = std::move(result.records[i]);
      result.record_keys[kept] = std::move(result.record_keys[i]);
    }
    ++kept;
  }
  result.records.resize(kept);
  result.record_keys.resize(kept);
}

void PieceText::append(std::string_view text) {
  while (!text.empty()) {
    if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
      pieces_.emplace_back();
      // Only a text longer than one piece pays for a whole piece's room.
      if (pieces_.size() > 1) pieces_.back().reserve(kPieceBytes + 3);
    }
    std::string& last = pieces_.back();
    size_t take = std::min(text.size(), kPieceBytes - last.size());
    // A character cut by the piece's end goes with it whole (UTF-8
    // continuation bytes are 10xxxxxx; a character has at most three).
    while (take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) ++take;
    last.append(text.data(), take);
    text.remove_prefix(take);
  }
}

std::expected<void, std::string> write_result_json(const QueryResult& result, PieceText& out,
                                                   base::Interrupt* interrupt) {
  // Values are written into `part`, which goes to `out` once it holds a
  // piece's worth; a written column's text (a path written from its links)
  // goes to `out` as it is.
  std::string part = "{\"columns\":[";
  auto flush = [&](size_t at_least) {
    if (part.size() < at_least) return;
    out.append(part);
    part.clear();
    // A value longer than a piece left its room behind: release it.
    if (part.capacity() > 4 * PieceText::kPieceBytes) std::string().swap(part);
  };
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (i) part += ',';
    json::write_string(result.columns[i], part);
  }
  part += "],\"records\":[";
  for (size_t r = 0; r < result.records.size(); ++r) {
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    if (r) part += ',';
    part += "{\"values\":[";
    const auto& record = result.records[r];
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) part += ',';
      if (i < result.written.size() && result.written[i]) {
        flush(0);
        out.append(record[i].as_string());
        continue;
      }
      if (!json::write(record[i], part, interrupt)) return base::interrupted_error();
      flush(PieceText::kPieceBytes);
    }
    part += "]}";
  }
  part += "],\"statement_count\":";
  json::write_uint(result.statement_count, part);
  part += '}';
  flush(0);
  return {};
}

}  // namespace quilfen::exec
