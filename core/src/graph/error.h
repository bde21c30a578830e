// GraphError: the one error type of the storage engine.
//
// Every storage operation returns std::expected<T, GraphError>. to_string()
// gives the display text that callers (and Python users) read; the texts are
// part of the system's interface and must not change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "lmdb/env.h"

namespace quilfen::graph {

// The payload of GraphError::Storage: an error of the storage layer.
struct StorageError {
  enum class Kind : uint8_t { Os, Lmdb, Encoding, Decoding, AlreadyOpen };
  Kind kind = Kind::Lmdb;
  int code = 0;         // errno or LMDB return code
  std::string message;  // custom text of an Os error, cause of Encoding/Decoding

  static StorageError from_lmdb(lmdb::Error e);
  static StorageError os(int errnum);
  static StorageError os_message(std::string text);
  static StorageError decoding(std::string cause) { return {Kind::Decoding, 0, std::move(cause)}; }
  static StorageError encoding(std::string cause) { return {Kind::Encoding, 0, std::move(cause)}; }
  static StorageError already_open() { return {Kind::AlreadyOpen, 0, {}}; }

  // LMDB's text, then for an LMDB code the note added to it (message).
  std::string text() const;
};

// The text of a refused path holding a NUL byte, and the test for one.
inline constexpr char kNulInPathText[] = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// An operating-system error text: strerror, " (os error N)".
std::string os_error_text(int errnum);

class GraphError {
 public:
  enum class Kind : uint8_t {
    Storage,
    Encode,
    Decode,
    NodeNotFound,
    EdgeNotFound,
    Corrupt,
    InvalidArgument,
    Io,
    VectorIndex,
    GraphBlas,
    UniqueViolation,
    RequiredViolation,
    // A broken internal assertion (never caused by data or input); the
    // Python layer raises it as its internal-fault exception.
    Internal,
    // The running statement was asked to stop (base/interrupt.h).
    Interrupted,
  };

  static GraphError storage(StorageError e);
  // An LMDB failure; a handle of the wrong environment is an internal fault.
  static GraphError storage(lmdb::Error e) {
    if (e.is_internal_fault()) return internal(e.text());
    return storage(StorageError::from_lmdb(e));
  }
  static GraphError encode(std::string text) { return GraphError(Kind::Encode, std::move(text)); }
  static GraphError decode(std::string text) { return GraphError(Kind::Decode, std::move(text)); }
  static GraphError node_not_found(uint64_t id);
  static GraphError edge_not_found(uint64_t id);
  // text must be a static string.
  static GraphError corrupt(const char* text);
  static GraphError invalid_argument(std::string text) {
    return GraphError(Kind::InvalidArgument, std::move(text));
  }
  // An operating-system error number, shown as strerror + " (os error N)".
  static GraphError io(int errnum);
  // An I/O error with its own complete text.
  static GraphError io_message(std::string text) { return GraphError(Kind::Io, std::move(text)); }
  // The Io error of a path holding a NUL byte.
  static GraphError nul_in_path() { return io_message(kNulInPathText); }
  static GraphError vector_index(std::string text) {
    return GraphError(Kind::VectorIndex, std::move(text));
  }
  static GraphError graph_blas(std::string text) {
    return GraphError(Kind::GraphBlas, std::move(text));
  }
  static GraphError unique_violation(std::string name, std::string property, std::string value);
  static GraphError required_violation(std::string name, std::string property);
  static GraphError internal(std::string text) {
    return GraphError(Kind::Internal, std::move(text));
  }
  // Shown as base::kInterruptedMessage.
  static GraphError interrupted() { return GraphError(Kind::Interrupted, {}); }

  Kind kind() const { return kind_; }
  // NodeNotFound / EdgeNotFound id.
  uint64_t id() const { return id_; }
  // The payload text: Encode/Decode/Corrupt/InvalidArgument/Io/VectorIndex/
  // GraphBlas/Internal texts, or the label/type name of a constraint violation.
  const std::string& text() const { return text_; }
  const std::string& property() const { return property_; }
  const std::string& value_text() const { return value_; }
  const StorageError& storage_error() const { return storage_; }
  // Whether this is LMDB's "map full" (the write needs a larger map).
  bool is_map_full() const {
    return kind_ == Kind::Storage && storage_.kind == StorageError::Kind::Lmdb &&
           storage_.code == MDB_MAP_FULL;
  }
  // For an LMDB failure: a note shown right after LMDB's own text.
  void set_storage_note(std::string note) { storage_.message = std::move(note); }

  // The display text.
  std::string to_string() const;

 private:
  GraphError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  uint64_t id_ = 0;
  std::string text_;
  std::string property_;
  std::string value_;
  StorageError storage_;
};

template <typename T>
using Result = std::expected<T, GraphError>;

// Fails with GraphError::interrupted() once a stop was asked of `interrupt`
// (the statement's; none: never); long computations call it at safe points.
inline Result<void> check_interrupt(base::Interrupt* interrupt) {
  if (base::interrupted(interrupt)) return std::unexpected(GraphError::interrupted());
  return {};
}
// The same at item `i` of a loop over many items: only where
// base::interrupted_at asks.
inline Result<void> check_interrupt_at(base::Interrupt* interrupt, uint64_t i,
                                       uint64_t every = base::kItemsPerAsk) {
  if (base::interrupted_at(interrupt, i, every)) return std::unexpected(GraphError::interrupted());
  return {};
}

// What a map-full error adds after LMDB's text: the size of the map and how
// to grow it, e.g. " (the map is 1 GiB, 1073741824 bytes: open the database
// with a larger map_size_gb)".
std::string map_full_note(uint64_t map_size);

// Shorthand for returning an LMDB failure.
inline std::unexpected<GraphError> storage_failure(lmdb::Error e) {
  return std::unexpected(GraphError::storage(e));
}

}  // namespace quilfen::graph
