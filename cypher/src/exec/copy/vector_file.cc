/*
 * Writes embeddings to a flat binary file and reads them back one record at a time. The writer
 * puts the expected record count into the header before any record exists, so create(), exactly
 * that many add() calls and then close() must follow in order. The reader validates the header in
 * open(), then next() walks the records until it returns false. Reading goes through
 * State::take(), a sliding window over the file that relies on its callers to check left() first.
 */
#include "exec/copy/vector_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/try.h"
#include "exec/copy/file_out.h"

namespace quilfen::copy {

namespace {

// The helpers below and the bulk copies of floats swap no bytes, so a big-endian build would
// produce a different format.
static_assert(std::endian::native == std::endian::little,
              "the embeddings file is written and read as the machine stores numbers");

// The explicit length keeps the zero byte and the one after it; without it the view would end
// after six characters.
constexpr std::string_view kMagic{"QFVECT\x00\x01", 8};
// 8 bytes of magic, 4 single-byte fields and the 8-byte count.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kRecordHeadBytes = 12;  // id and component count
constexpr size_t kReadChunk = size_t{1} << 20;

template <typename T>
void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The copy through memcpy allows any alignment: the header's count, for one, lies at offset 12.
template <typename T>
T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

// ---- writer

struct VectorFileWriter::State {
  explicit State(FileOut f) : file(std::move(f)) {}
  FileOut file;
  uint64_t announced = 0;
  uint64_t added = 0;
};

VectorFileWriter::VectorFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// State.
VectorFileWriter::VectorFileWriter(VectorFileWriter&&) noexcept = default;
VectorFileWriter::~VectorFileWriter() = default;

std::expected<VectorFileWriter, std::string> VectorFileWriter::create(
    const std::string& path, const VectorFileHeader& header) {
  auto file = FileOut::create(path);
  if (!file) return std::unexpected("failed to create vectors file: " + file.error());
  auto state = std::make_unique<State>(std::move(*file));
  state->announced = header.count;
  std::string& out = state->file.buffer();
  out.append(kMagic);
  out.push_back(static_cast<char>(header.config_stored ? 1 : 0));
  out.push_back(static_cast<char>(header.options.metric));
  out.push_back(static_cast<char>(header.options.quantization));
  out.push_back('\0');
  append_le<uint64_t>(out, header.count);
  return VectorFileWriter(std::move(state));
}

// Both checks come before the first append, so a refused embedding leaves the buffer and the count
// as they were. An embedding of 1536 bytes has n = 384 and takes 12 + 1536 = 1548 bytes; an empty
// one is a record of its head alone.
std::expected<void, std::string> VectorFileWriter::add(uint64_t id, std::string_view bytes) {
  const size_t n = bytes.size() / sizeof(float);
  if (bytes.size() % sizeof(float) != 0 || n > UINT32_MAX)
    return std::unexpected("cannot export the embedding of node " + std::to_string(id) +
                           ": its stored length " + std::to_string(bytes.size()) +
                           " is no whole number of 32-bit floats");
  if (state_->added == state_->announced)
    return std::unexpected(std::string("vectors file: more embeddings than announced"));
  ++state_->added;
  std::string& out = state_->file.buffer();
  append_le<uint64_t>(out, id);
  append_le<uint32_t>(out, static_cast<uint32_t>(n));
  out.append(bytes);
  return state_->file.flush_if_full();
}

std::expected<void, std::string> VectorFileWriter::close() {
  // add() refuses a surplus, so a mismatch here is a shortfall, which would leave the header
  // announcing records that do not exist.
  if (state_->added != state_->announced)
    return std::unexpected("vectors file: " + std::to_string(state_->added) + " embeddings of " +
                           std::to_string(state_->announced) + " announced");
  return state_->file.close();
}

// ---- reader

struct VectorFileReader::State {
  int fd = -1;
  std::string path;
  VectorFileHeader header;
  uint64_t size = 0;     // of the file
  // offset + pos is the file position of the next unread byte; take() keeps that sum unchanged
  // when it refills.
  uint64_t offset = 0;   // of buf's first byte in the file
  std::string buf;       // the bytes read ahead
  size_t pos = 0;        // the next unread byte of buf
  uint64_t records = 0;  // read so far

  std::string fault(std::string_view what) const {
    return "vectors file '" + path + "' is damaged: " + std::string(what);
  }
  // Bytes of the file not yet handed out.
  uint64_t left() const { return size - (offset + pos); }
  // The next n bytes (n <= left()); a view into buf, valid until the next
  // take.
  std::expected<std::string_view, std::string> take(size_t n) {
    if (buf.size() - pos < n) {
      buf.erase(0, pos);
      offset += pos;
      pos = 0;
      // Counted from offset, so it includes the unread tail already in buf. With a 5-byte tail, n
      // = 12 and 3,000,000 bytes left, want is 1,048,576 and 1,048,571 bytes are read.
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(std::max(n, kReadChunk), size - offset));
      size_t have = buf.size();
      buf.resize(want);
      while (have < want) {
        // Reading at an explicit offset ignores the descriptor's own position and leaves it alone.
        ssize_t r = ::pread(fd, buf.data() + have, want - have, static_cast<off_t>(offset + have));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected("failed to read '" + path + "': " + std::strerror(errno));
        // want never passes the size taken at open, so an end of file here means the file has
        // shrunk since; without this return the loop would not end.
        if (r == 0) return std::unexpected(fault("the file ended early"));
        have += static_cast<size_t>(r);
      }
    }
    std::string_view out(buf.data() + pos, n);
    pos += n;
    return out;
  }
};

VectorFileReader::VectorFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
VectorFileReader::VectorFileReader(VectorFileReader&&) noexcept = default;
VectorFileReader::~VectorFileReader() = default;

const VectorFileHeader& VectorFileReader::header() const { return state_->header; }

std::expected<VectorFileReader, std::string> VectorFileReader::open(int fd, std::string path) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("failed to read '" + s->path + "': " + std::strerror(errno));
  s->size = static_cast<uint64_t>(st.st_size);
  if (s->size < kHeaderBytes) return std::unexpected(s->fault("shorter than its header"));
  QF_ASSIGN_OR_RETURN(std::string_view head, s->take(kHeaderBytes));
  if (head.substr(0, kMagic.size()) != kMagic)
    return std::unexpected(s->fault("it does not begin as an embeddings file does"));
  // Where char is signed, a byte of 0xFF would be -1 and pass the upper-bound checks below.
  const auto flags = static_cast<uint8_t>(head[8]);
  const auto metric = static_cast<uint8_t>(head[9]);
  const auto quantization = static_cast<uint8_t>(head[10]);
  if (flags > 1 || head[11] != '\0') return std::unexpected(s->fault("unknown flags"));
  if (metric > 2) return std::unexpected(s->fault("unknown metric tag " + std::to_string(metric)));
  if (quantization > 2)
    return std::unexpected(s->fault("unknown quantization tag " + std::to_string(quantization)));
  s->header.config_stored = flags == 1;
  s->header.options = {static_cast<vector::VectorMetric>(metric),
                       static_cast<vector::VectorQuantization>(quantization)};
  s->header.count = load_le<uint64_t>(head.data() + 12);
  // Every record takes at least its head: a count the file cannot hold is
  // refused before any record is read.
  if (s->header.count > s->left() / kRecordHeadBytes)
    return std::unexpected(s->fault("it announces more embeddings than it holds"));
  return VectorFileReader(std::move(s));
}

// A failure partway through a record may already have changed id, while v is resized only once the
// floats are in hand.
std::expected<bool, std::string> VectorFileReader::next(uint64_t& id, std::vector<float>& v) {
  State& s = *state_;
  if (s.records == s.header.count) {
    if (s.left() != 0) return std::unexpected(s.fault("bytes after the last embedding"));
    return false;
  }
  if (s.left() < kRecordHeadBytes) return std::unexpected(s.fault("the file ended early"));
  QF_ASSIGN_OR_RETURN(std::string_view head, s.take(kRecordHeadBytes));
  // id and n are copied out before the next take(), which may move the buffer under head.
  id = load_le<uint64_t>(head.data());
  const uint64_t n = load_le<uint32_t>(head.data() + 8);
  // Bounds the allocation and meets take()'s precondition: with 10 bytes left, 10 / 4 = 2, so n =
  // 3 is refused.
  if (n > s.left() / sizeof(float)) return std::unexpected(s.fault("the file ended early"));
  QF_ASSIGN_OR_RETURN(std::string_view floats, s.take(static_cast<size_t>(n) * sizeof(float)));
  v.resize(static_cast<size_t>(n));
  // An empty vector's data() may be null, which memcpy does not permit even for zero bytes.
  if (n != 0) std::memcpy(v.data(), floats.data(), floats.size());
  ++s.records;
  return true;
}

}  // namespace quilfen::copy
