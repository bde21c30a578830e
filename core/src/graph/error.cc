/*
 * Builds the error values of the graph layer and turns them into the text a caller reads. A
 * storage failure is first sorted into a StorageError, which GraphError::storage wraps whole. The
 * factories fill only the fields their kind needs, and to_string later switches on the kind to
 * choose the prefix and the fields it prints. A field added to a kind therefore has to be set in
 * its factory and printed in that switch.
 */
#include "graph/error.h"

#include <cstring>

#include <fmt/format.h>

namespace quilfen::graph {

std::string os_error_text(int errnum) {
  // This relies on the GNU strerror_r, which returns the text and may leave buf untouched, so msg
  // is what gets printed.
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

StorageError StorageError::from_lmdb(lmdb::Error e) {
  if (e.is_lmdb_code()) return {Kind::Lmdb, e.code, {}};
  // These two codes are tested before the fallback below, which would have them printed as system
  // error numbers. Their text is stored at once, with code 0.
  if (e.code == lmdb::Error::kForeignProcess || e.code == lmdb::Error::kMapGrown)
    return {Kind::Os, 0, e.text()};
  return {Kind::Os, e.code, {}};
}

StorageError StorageError::os(int errnum) { return {Kind::Os, errnum, {}}; }

StorageError StorageError::os_message(std::string text) { return {Kind::Os, 0, std::move(text)}; }

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Os:
      // A stored message wins over the code. An empty one given to os_message would print as error
      // 0.
      if (!message.empty()) return message;
      return os_error_text(code);
    // The message is joined on without a separator, so it has to bring its own leading space, as
    // map_full_note's result does.
    case Kind::Lmdb: return mdb_strerror(code) + message;
    case Kind::Encoding: return "error while encoding: " + message;
    case Kind::Decoding: return "error while decoding: " + message;
    case Kind::AlreadyOpen:
      return "this database is already open in this process: use the handle that opened "
             "it (the directory opens again once every reference to that handle is gone)";
  }
  return {};
}

std::string map_full_note(uint64_t map_size) {
  // The largest unit that divides the size exactly is used: 1610612736 bytes print as 1536 MiB,
  // not 1.50 GiB. Other sizes are rounded, so one byte over 1 GiB prints as 1.00 GiB, and the byte
  // count beside it stays exact.
  constexpr uint64_t kGiB = uint64_t{1} << 30, kMiB = uint64_t{1} << 20;
  std::string size = map_size % kGiB == 0   ? fmt::format("{} GiB", map_size / kGiB)
                     : map_size % kMiB == 0 ? fmt::format("{} MiB", map_size / kMiB)
                                            : fmt::format("{:.2f} GiB", double(map_size) / kGiB);
  return fmt::format(" (the map is {}, {} bytes: open the database with a larger map_size_gb)",
                     size, map_size);
}

GraphError GraphError::storage(StorageError e) {
  GraphError g(Kind::Storage, {});
  g.storage_ = std::move(e);
  return g;
}

GraphError GraphError::node_not_found(uint64_t id) {
  GraphError g(Kind::NodeNotFound, {});
  g.id_ = id;
  return g;
}

GraphError GraphError::edge_not_found(uint64_t id) {
  GraphError g(Kind::EdgeNotFound, {});
  g.id_ = id;
  return g;
}

GraphError GraphError::corrupt(const char* text) { return GraphError(Kind::Corrupt, text); }

// The number is turned into text here and not kept as a code, unlike in StorageError::os.
GraphError GraphError::io(int errnum) { return GraphError(Kind::Io, os_error_text(errnum)); }

GraphError GraphError::unique_violation(std::string name, std::string property, std::string value) {
  // The label or type name travels in text_, where to_string picks it up.
  GraphError g(Kind::UniqueViolation, std::move(name));
  g.property_ = std::move(property);
  g.value_ = std::move(value);
  return g;
}

GraphError GraphError::required_violation(std::string name, std::string property) {
  GraphError g(Kind::RequiredViolation, std::move(name));
  g.property_ = std::move(property);
  return g;
}

std::string GraphError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return "storage: " + storage_.text();
    case Kind::Encode: return "encode: " + text_;
    case Kind::Decode: return "decode: " + text_;
    case Kind::NodeNotFound: return fmt::format("node {} not found", id_);
    case Kind::EdgeNotFound: return fmt::format("edge {} not found", id_);
    case Kind::Corrupt: return "corrupt storage: " + text_;
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::VectorIndex: return "vector index: " + text_;
    case Kind::GraphBlas: return "graphblas: " + text_;
    case Kind::UniqueViolation:
      return "unique constraint violation: node/edge with label/type " + text_ +
             " already has property '" + property_ + "' with value " + value_;
    case Kind::RequiredViolation:
      return "required constraint violation: node/edge with label/type " + text_ +
             " is missing required property '" + property_ + "'";
    case Kind::Internal: return "internal fault: " + text_;
    // The shared message is returned as it stands, without a kind prefix.
    case Kind::Interrupted: return std::string(base::kInterruptedMessage);
  }
  return {};
}

}  // namespace quilfen::graph
