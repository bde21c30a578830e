/*
 * Turns a Parquet file held in memory into Arrow-style record batches. Opening it checks the
 * framing, decodes the footer, rebuilds the flat schema list as a tree and derives for each
 * top-level node an output field and a plan: which leaf column to read and which levels mean null,
 * empty or present. Reading a row group runs the plans one by one: pages are decoded into flat
 * level and value buffers, which are then assembled into arrays, in bulk without lists and entry
 * by entry with them. Fields and plans are parallel vectors and must change together. A read
 * changes no member but the atomic memory budget.
 */
#include "parquet/reader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/try.h"
#include "parquet/codec.h"
#include "parquet/encoding.h"

namespace quilfen::parquet {
namespace {

constexpr size_t kMaxSchemaDepth = 200;
constexpr char kMagic[] = "PAR1";

// A schema element placed in the tree. `def` and `rep` count the non-required and the repeated
// nodes on the path from the root, this node included and the root left out. Leaves are numbered
// in schema order, so the leaves of a subtree form the half-open range [leaf_begin, leaf_end),
// empty for a group without leaves. `el` points into the schema vector, which must stay put while
// the nodes are in use.
struct Node {
  const SchemaElement* el = nullptr;
  std::vector<int> children;
  uint16_t def = 0, rep = 0;
  int leaf = -1;                     // leaf column index, for primitives
  int leaf_begin = 0, leaf_end = 0;  // leaf columns of the subtree
};

bool is_group(const SchemaElement& e) { return !e.type.has_value(); }
bool is_repeated(const SchemaElement& e) { return e.repetition.value_or(kRequired) == kRepeated; }

Type int_type(int bits, bool is_signed) {
  // The sum below needs Type to list its 8, 16, 32 and 64 bit integers in that order without gaps,
  // signed and unsigned alike: 16 unsigned bits give step 1 and so UInt8 + 1. Other widths become
  // Type::Other.
  int step = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : bits == 64 ? 3 : -1;
  if (step < 0) return Type::Other;
  return static_cast<Type>(static_cast<int>(is_signed ? Type::Int8 : Type::UInt8) + step);
}

// The Arrow type of a primitive column.
Type primitive_type(const SchemaElement& e) {
  const int32_t physical = *e.type;
  // A logical annotation wins outright; the older converted type is looked at only when there is
  // none. Either one must fit the physical type, else the column falls back to Other and its
  // values are not decoded.
  if (e.logical != Logical::None) {
    switch (e.logical) {
      case Logical::Integer: {
        Type t = int_type(e.int_bits, e.int_signed);
        if (physical == kInt32 && (t == Type::Int64 || t == Type::UInt64)) return Type::Other;
        if (physical == kInt64 && t != Type::Int64 && t != Type::UInt64) return Type::Other;
        if (physical != kInt32 && physical != kInt64) return Type::Other;
        return t;
      }
      case Logical::String:
      case Logical::Json: return physical == kByteArray ? Type::Utf8 : Type::Other;
      default: return Type::Other;
    }
  }
  if (e.converted) {
    switch (*e.converted) {
      case kUtf8:
      case kJson: return physical == kByteArray ? Type::Utf8 : Type::Other;
      case kInt8: return physical == kInt32 ? Type::Int8 : Type::Other;
      case kInt16: return physical == kInt32 ? Type::Int16 : Type::Other;
      case kInt32C: return physical == kInt32 ? Type::Int32 : Type::Other;
      case kUInt8: return physical == kInt32 ? Type::UInt8 : Type::Other;
      case kUInt16: return physical == kInt32 ? Type::UInt16 : Type::Other;
      case kUInt32: return physical == kInt32 ? Type::UInt32 : Type::Other;
      case kInt64C: return physical == kInt64 ? Type::Int64 : Type::Other;
      case kUInt64: return physical == kInt64 ? Type::UInt64 : Type::Other;
      default: return Type::Other;
    }
  }
  switch (physical) {
    case kBoolean: return Type::Boolean;
    case kInt32: return Type::Int32;
    case kInt64: return Type::Int64;
    case kFloat: return Type::Float32;
    case kDouble: return Type::Float64;
    default: return Type::Other;  // INT96, binary, fixed-length binary
  }
}

// The schema is a depth-first list in which a group is followed by its children, so a stack of
// open groups, each with the number of children still due, is enough to rebuild the tree. Take a
// root with two children, an optional leaf a and a repeated group b holding an optional leaf c: a
// gets def 1 and leaf 0, b gets def 1 and rep 1, c gets def 2, rep 1 and leaf 1, and b covers the
// leaves [1, 2).
std::expected<std::vector<Node>, std::string> build_tree(const std::vector<SchemaElement>& schema,
                                                         size_t& leaf_count) {
  if (schema.empty()) return std::unexpected(std::string("empty schema"));
  std::vector<Node> nodes(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) nodes[i].el = &schema[i];
  struct Open {
    int node;
    int32_t remaining;
  };
  if (schema[0].num_children < 0)
    return std::unexpected(std::string("negative child count in schema"));
  std::vector<Open> stack = {{0, schema[0].num_children}};
  leaf_count = 0;
  size_t next = 1;
  while (!stack.empty()) {
    Open& top = stack.back();
    // A group closes when its last child is done, and by then `leaf_count` is one past the last
    // leaf below it. A group declared with no children closes on its first visit.
    if (top.remaining == 0) {
      nodes[top.node].leaf_end = static_cast<int>(leaf_count);
      stack.pop_back();
      continue;
    }
    // `top` refers into the stack, so it must be used up before the push_back below, which may
    // move the stack's storage.
    --top.remaining;
    if (next >= schema.size())
      return std::unexpected(std::string("schema ends before its declared children"));
    const int parent = top.node;
    Node& n = nodes[next];
    const SchemaElement& e = schema[next];
    int32_t rep = e.repetition.value_or(kRequired);
    if (rep < kRequired || rep > kRepeated)
      return std::unexpected(std::string("invalid repetition in schema"));
    n.def = nodes[parent].def + (rep != kRequired ? 1 : 0);
    n.rep = nodes[parent].rep + (rep == kRepeated ? 1 : 0);
    n.leaf_begin = static_cast<int>(leaf_count);
    nodes[parent].children.push_back(static_cast<int>(next));
    if (is_group(e)) {
      if (e.num_children < 0) return std::unexpected(std::string("negative child count in schema"));
      // The cap also keeps the 16-bit levels from overflowing, as a path adds at most one to each
      // level per node, and it bounds the walk in plan_field.
      if (stack.size() >= kMaxSchemaDepth)
        return std::unexpected(std::string("schema nested too deeply"));
      stack.push_back({static_cast<int>(next), e.num_children});
    } else {
      if (*e.type < kBoolean || *e.type > kFixedLenByteArray)
        return std::unexpected(std::string("invalid physical type in schema"));
      if (*e.type == kFixedLenByteArray && e.type_length <= 0)
        return std::unexpected(std::string("invalid fixed length in schema"));
      n.leaf = static_cast<int>(leaf_count++);
      n.leaf_end = static_cast<int>(leaf_count);
    }
    ++next;
  }
  // Leftover elements belong to no group; accepting them would leave nodes without a parent or
  // levels.
  if (next != schema.size())
    return std::unexpected(std::string("schema holds elements outside the tree"));
  return nodes;
}

// The field and decoding plan of the top-level node `top`, walking down its
// chain of lists.
std::pair<Field, FileReader::Plan> plan_field(const std::vector<Node>& nodes, int top) {
  FileReader::Plan p;
  Field field;
  field.name = nodes[top].el->name;
  field.nullable = nodes[top].el->repetition.value_or(kRequired) != kRequired;
  // `cur` is the field being described. It moves into `item` each time a list is opened, while `n`
  // moves down the schema.
  Field* cur = &field;
  int n = top;
  bool as_element = false;  // a repeated node already counted as a list's element
  // A node is visited at most twice, once as a list and once as that list's element, so twice the
  // depth cap covers the longest chain.
  for (size_t step = 0; step <= kMaxSchemaDepth * 2; ++step) {
    const Node& node = nodes[n];
    const SchemaElement& e = *node.el;
    // The first visit to such a node opens a list level, and the second, with `as_element` set,
    // treats the same node as the element. A top-level repeated int32 has def 1 and rep 1 and
    // yields the level {0, 1, 1}: no level lies below 0, so the list can't be null, and level 0
    // means it is empty.
    if (is_repeated(e) && !as_element) {
      // A repeated field outside a list annotation is a list of required elements.
      p.lists.push_back({static_cast<uint16_t>(node.def - 1), node.def, node.rep});
      cur->type = Type::List;
      cur->item = std::make_shared<Field>();
      cur->item->name = e.name;
      cur->item->nullable = false;
      cur = cur->item.get();
      as_element = true;
      continue;
    }
    as_element = false;
    if (is_group(e)) {
      bool list =
          (e.logical == Logical::List || (e.logical == Logical::None && e.converted == kList)) &&
          node.children.size() == 1 && is_repeated(*nodes[node.children[0]].el);
      if (list) {
        const Node& r = nodes[node.children[0]];
        // For an optional list of optional int32 in the three-level layout, the list has def 1,
        // the repeated group def 2 and the element def 3. The level is then {1, 2, 1}, and
        // definition level 0 reads as a null list, 1 as an empty list, 2 as a null element and 3
        // as a value.
        p.lists.push_back({node.def, r.def, r.rep});
        cur->type = Type::List;
        // Tells the three-level layout, where the repeated group merely wraps the element, from
        // the two-level one, where the repeated node is the element. A repeated leaf, a repeated
        // group with several children and the two legacy names count as two-level.
        bool three = is_group(*r.el) && r.children.size() == 1 && r.el->name != "array" &&
                     r.el->name != e.name + "_tuple";
        int elem = three ? r.children[0] : node.children[0];
        cur->item = std::make_shared<Field>();
        cur->item->name = nodes[elem].el->name;
        cur->item->nullable = three && nodes[elem].el->repetition.value_or(kRequired) == kOptional;
        cur = cur->item.get();
        n = elem;
        // In the two-level layout the next step visits the repeated node itself; without the flag
        // it would open a second list for the same repetition.
        as_element = !three;
        continue;
      }
      // Structs, maps and other groups read as null; inside a list the
      // first leaf of the group still gives the list's shape.
      cur->type = Type::Other;
      p.value_def = node.def;
      // Outside a list `leaf` stays -1 and no page is read, since the row count alone gives the
      // column's length. A group without leaves has no levels to take a shape from either.
      if (!p.lists.empty() && node.leaf_end > node.leaf_begin) p.leaf = node.leaf_begin;
      break;
    }
    cur->type = primitive_type(e);
    p.value_type = cur->type;
    p.value_def = node.def;
    p.physical = *e.type;
    p.type_length = e.type_length;
    // An undecodable primitive is still read inside a list, because its levels tell how long each
    // list is.
    if (cur->type != Type::Other || !p.lists.empty()) p.leaf = node.leaf;
    break;
  }
  return {std::move(field), std::move(p)};
}

// Decoded levels and values of one column chunk.
struct Chunk {
  std::vector<uint16_t> defs, reps;
  Values values;
  size_t entries = 0;
};

uint32_t le32(const char* p) {
  // The bytes may sit at an unaligned address, so they are copied rather than read through a cast
  // pointer.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::expected<void, std::string> FileReader::charge(uint64_t bytes) const {
  // A failed exchange reloads `left`, so the test against it is repeated with the fresh amount.
  // Checking and subtracting in separate steps would let two threads pass the same test and wrap
  // the counter below zero. A refused charge takes nothing, and granted bytes are not given back,
  // so reading a row group twice pays for its pages twice. Relaxed ordering is enough because the
  // counter guards no other data.
  uint64_t left = budget_->load(std::memory_order_relaxed);
  do {
    if (bytes > left)
      return std::unexpected(std::string("file needs more memory than its size allows"));
  } while (!budget_->compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return {};
}

std::expected<FileReader, std::string> FileReader::open(std::string bytes, ReadLimits limits) {
  FileReader r;
  r.file_ = std::move(bytes);
  const std::string& f = r.file_;
  // The 12 bytes are the leading magic, the footer length and the trailing magic, four each. With
  // this test passed, the subtractions below can't wrap.
  if (f.size() < 12) return std::unexpected(std::string("file is too small to be a Parquet file"));
  if (std::memcmp(f.data() + f.size() - 4, kMagic, 4) != 0 || std::memcmp(f.data(), kMagic, 4) != 0)
    return std::unexpected(std::string("invalid Parquet magic bytes"));
  uint32_t footer_len = le32(f.data() + f.size() - 8);
  if (footer_len > f.size() - 12)
    return std::unexpected(std::string("footer length exceeds the file"));
  // The footer ends right before its length field: in a file of 100 bytes with a footer length of
  // 30 it covers the bytes from 62 up to 92.
  std::string_view footer(f.data() + f.size() - 8 - footer_len, footer_len);
  // Saturates: limits too large to multiply out allow everything anyway.
  uint64_t budget = 0;
  // With the default limits a file of 1 MiB gets 1024 MiB plus 64 MiB, 1088 MiB in all.
  if (__builtin_mul_overflow(limits.bytes_per_file_byte, uint64_t{f.size()}, &budget) ||
      __builtin_add_overflow(budget, limits.extra_bytes, &budget))
    budget = UINT64_MAX;
  // The budget starts at 0, so this has to come before the first charge, which would otherwise be
  // refused.
  r.budget_->store(budget);
  auto md = decode_file_metadata(footer);
  if (!md) return std::unexpected("corrupt footer: " + md.error());
  r.meta_ = std::move(*md);
  QF_ASSIGN_OR_RETURN(std::vector<Node> nodes, build_tree(r.meta_.schema, r.leaf_count_));
  for (int top : nodes[0].children) {
    auto [field, plan] = plan_field(nodes, top);
    if (plan.leaf >= 0) {
      // Levels come from the leaf itself, below the node the plan stopped at.
      for (const Node& n : nodes)
        if (n.leaf == plan.leaf) {
          plan.max_def = n.def;
          plan.max_rep = n.rep;
        }
      // A physical type of -1 marks a leaf read for its levels alone: the chunk reader then skips
      // the type check and the values, and the assembler takes none.
      if (plan.value_type == Type::Other) plan.physical = -1;
    }
    r.fields_.push_back(std::move(field));
    r.plans_.push_back(std::move(plan));
  }
  for (const auto& [key, value] : r.meta_.key_values) {
    if (key != "ARROW:schema") continue;
    auto stored = decode_arrow_schema(value);
    if (!stored || stored->size() != r.fields_.size()) break;  // unreadable: keep the Parquet types
    // The two schemas are matched by position, which is why the sizes had to agree first.
    for (size_t i = 0; i < stored->size(); ++i) {
      Field& ours = r.fields_[i];
      const Field& theirs = (*stored)[i];
      ours.metadata = theirs.metadata;
      // The default plan has leaf -1, so the column is filled without touching its pages. Field
      // and plan are reset together, since a list field with a plan that has no lists would not
      // fit.
      if (theirs.type == Type::Other) {
        ours.type = Type::Other;
        ours.item.reset();
        r.plans_[i] = Plan{};
      } else if (ours.type == Type::Utf8 && theirs.type == Type::LargeUtf8) {
        ours.type = Type::LargeUtf8;
      } else if (ours.type == Type::List && theirs.type == Type::LargeList) {
        ours.type = Type::LargeList;
      }
    }
  }
  for (size_t i = 0; i < r.meta_.row_groups.size(); ++i) {
    const RowGroup& g = r.meta_.row_groups[i];
    if (g.num_rows < 0) return std::unexpected(std::string("negative row count"));
    // read_row_group indexes `columns` by leaf number without a further test and relies on this
    // one.
    if (g.columns.size() != r.leaf_count_)
      return std::unexpected(std::string("row group column count does not match the schema"));
    // Every row costs at least a cell per field. A count whose cost does
    // not fit in 64 bits is no real file's: it would wrap to a small charge
    // and the buffers sized by it would fail to allocate.
    uint64_t cost = 0;
    // The extra one makes rows cost something even when the schema has no fields. With 4 fields,
    // 1000 rows are charged 5000 bytes, once here and not again per read.
    if (__builtin_mul_overflow(static_cast<uint64_t>(g.num_rows), uint64_t{r.fields_.size()} + 1,
                               &cost))
      return std::unexpected("corrupt row count: row group " + std::to_string(i) + " claims " +
                             std::to_string(g.num_rows) + " rows");
    QF_TRY(r.charge(cost));
  }
  return r;
}

namespace {

// Reads the pages of one column chunk.
class ChunkReader {
 public:
  // Holds a view of the file and references to `meta` and `plan`, so the caller must keep all
  // three alive while reading. Use one reader per chunk: the dictionary found in a chunk stays in
  // the reader.
  ChunkReader(std::string_view file, const ColumnMeta& meta, const FileReader::Plan& plan,
              Charge charge)
      : file_(file), meta_(meta), plan_(plan), charge_(std::move(charge)) {}

  // `rows`: the row group's row count, already charged to the budget.
  std::expected<Chunk, std::string> read(size_t rows) {
    Chunk c;
    c.values.kind = values_kind(meta_.type);
    if (plan_.lists.empty() && plan_.physical >= 0) {
      // A column without lists holds a value or a null per row: growing
      // the buffers page by page would copy and fault them in repeatedly.
      if (plan_.max_def > 0) c.defs.reserve(rows);
      if (c.values.kind == Values::Kind::Ints) c.values.ints.reserve(rows);
      if (c.values.kind == Values::Kind::Reals) c.values.reals.reserve(rows);
      if (c.values.kind == Values::Kind::Bytes) c.values.offsets.reserve(rows + 1);
    }
    // The value buffers are chosen by the chunk's own type but later read by the schema's, so a
    // mismatch would index the wrong buffer.
    if (meta_.type != plan_.physical && plan_.physical >= 0)
      return std::unexpected(std::string("column chunk type does not match the schema"));
    // The chunk begins at its dictionary page if that lies before the data pages. A missing or
    // zero offset, or one that isn't smaller, is ignored.
    int64_t start = meta_.data_page_offset;
    if (meta_.dictionary_page_offset && *meta_.dictionary_page_offset > 0 &&
        *meta_.dictionary_page_offset < start)
      start = *meta_.dictionary_page_offset;
    // The last 8 bytes hold the footer length and the magic, and the first 4 the leading magic.
    // Testing `start` against `data_end` first keeps the subtraction from going negative, and
    // comparing the size with the difference avoids a sum that could overflow.
    const int64_t data_end = static_cast<int64_t>(file_.size()) - 8;
    if (start < 4 || meta_.total_compressed_size < 0 || start > data_end ||
        meta_.total_compressed_size > data_end - start)
      return std::unexpected(std::string("column chunk lies outside the file"));
    std::string_view chunk = file_.substr(start, meta_.total_compressed_size);
    size_t pos = 0;
    // One scratch buffer serves the whole chunk. A view returned by inflate may point into it and
    // is good only until the next page is decompressed.
    std::string page;
    while (pos < chunk.size()) {
      size_t header_size = 0;
      auto h = decode_page_header(chunk.substr(pos), header_size);
      if (!h) return std::unexpected("corrupt page header: " + h.error());
      pos += header_size;
      if (h->compressed_size < 0 || h->uncompressed_size < 0 ||
          static_cast<size_t>(h->compressed_size) > chunk.size() - pos)
        return std::unexpected(std::string("page size exceeds the column chunk"));
      std::string_view body = chunk.substr(pos, h->compressed_size);
      pos += h->compressed_size;
      // `pos` is already past the body, so pages of other types are stepped over without being
      // charged.
      if (h->type != kDataPage && h->type != kDataPageV2 && h->type != kDictionaryPage) continue;
      if (!h->has_body)
        return std::unexpected(std::string("page header lacks its page type's header"));
      if (h->num_values < 0) return std::unexpected(std::string("negative value count in page"));
      // Charged before anything is allocated from these two claims. A page of 8000 uncompressed
      // bytes and 1000 values costs 24000.
      QF_TRY(charge_(static_cast<uint64_t>(h->uncompressed_size) +
                     16 * static_cast<uint64_t>(h->num_values)));
      if (h->type == kDictionaryPage) {
        QF_ASSIGN_OR_RETURN(std::string_view dict_page, inflate(body, h->uncompressed_size, page));
        // A later dictionary page replaces the earlier one. When just the levels are wanted it
        // stays empty, as no value will be looked up in it.
        dictionary_ = Values{};
        dictionary_->kind = c.values.kind;
        if (h->encoding != kPlain && h->encoding != kPlainDictionary)
          return std::unexpected(std::string("dictionary page is not PLAIN-encoded"));
        if (plan_.physical >= 0)
          QF_TRY(decode_values(kPlain, meta_.type, plan_.type_length, dict_page, h->num_values,
                               nullptr, *dictionary_));
        continue;
      }
      QF_TRY(data_page(*h, body, page, c));
    }
    return c;
  }

 private:
  // The page's bytes: `body` itself when stored uncompressed, else
  // decompressed into `page`.
  std::expected<std::string_view, std::string> inflate(std::string_view body, size_t size,
                                                       std::string& page) {
    if (meta_.codec == kUncompressed && body.size() == size) return body;
    QF_TRY(decompress(meta_.codec, body, size, page));
    return std::string_view(page);
  }

  std::expected<void, std::string> data_page(const PageHeader& h, std::string_view body,
                                             std::string& page, Chunk& c) {
    const size_t n = h.num_values;
    std::string_view values;
    if (h.type == kDataPage) {
      // In a v1 page the levels are compressed along with the values and precede them, repetition
      // levels first, so the whole body is inflated before any level is read.
      QF_ASSIGN_OR_RETURN(std::string_view data, inflate(body, h.uncompressed_size, page));
      if (plan_.max_rep > 0)
        QF_TRY(decode_levels_v1(h.rep_encoding, data, n, plan_.max_rep, c.reps));
      if (plan_.max_def > 0)
        QF_TRY(decode_levels_v1(h.def_encoding, data, n, plan_.max_def, c.defs));
      values = data;
    } else {
      // `rep_length` is checked first so that subtracting it from the body size can't wrap.
      if (h.rep_length < 0 || h.def_length < 0 || static_cast<size_t>(h.rep_length) > body.size() ||
          static_cast<size_t>(h.def_length) > body.size() - h.rep_length ||
          h.rep_length + h.def_length > h.uncompressed_size)
        return std::unexpected(std::string("page level lengths exceed the page"));
      std::string_view reps = body.substr(0, h.rep_length);
      std::string_view defs = body.substr(h.rep_length, h.def_length);
      if (plan_.max_rep > 0) QF_TRY(decode_levels_v2(reps, n, plan_.max_rep, c.reps));
      if (plan_.max_def > 0) QF_TRY(decode_levels_v2(defs, n, plan_.max_def, c.defs));
      std::string_view rest = body.substr(h.rep_length + h.def_length);
      // In a v2 page the levels lie uncompressed ahead of the values, yet the header's
      // uncompressed size counts them. With 1030 bytes in all, 10 of repetition and 20 of
      // definition levels, the values must come to 1000.
      size_t size = h.uncompressed_size - h.rep_length - h.def_length;
      if (h.is_compressed) {
        QF_ASSIGN_OR_RETURN(values, inflate(rest, size, page));
      } else {
        if (rest.size() != size) return std::unexpected(std::string("page size mismatch"));
        values = rest;
      }
    }
    c.entries += n;
    if (plan_.physical < 0) return {};  // only the levels are needed
    // Nulls and empty lists store no value, so only entries at the maximum definition level count.
    // `c.defs` gathers the levels of all pages so far, which is why just the last `n` are looked
    // at: levels 1 0 1 1 0 with a maximum of 1 mean 3 stored values.
    size_t present = n;
    if (plan_.max_def > 0)
      present = static_cast<size_t>(
          std::count(c.defs.end() - static_cast<std::ptrdiff_t>(n), c.defs.end(), plan_.max_def));
    const Values* dict = dictionary_ ? &*dictionary_ : nullptr;
    return decode_values(h.encoding, meta_.type, plan_.type_length, values, present, dict, c.values,
                         &charge_);
  }

  std::string_view file_;
  const ColumnMeta& meta_;
  const FileReader::Plan& plan_;
  Charge charge_;
  std::optional<Values> dictionary_;
};

// Appends value `i` of the leaf's decoded values to the terminal array.
void append_value(Array& a, const Values& v, size_t i) {
  // Narrow integers arrive in 64-bit slots and are cut to the array's width here: 255 becomes -1
  // as Int8, and -1 becomes 4294967295 as UInt32. The caller must have checked that value `i`
  // exists and must record validity and length itself.
  switch (a.type) {
    case Type::Boolean: a.ints.push_back(v.ints[i] != 0); break;
    case Type::Int8: a.ints.push_back(static_cast<int8_t>(v.ints[i])); break;
    case Type::Int16: a.ints.push_back(static_cast<int16_t>(v.ints[i])); break;
    case Type::Int32: a.ints.push_back(static_cast<int32_t>(v.ints[i])); break;
    case Type::UInt8: a.ints.push_back(static_cast<uint8_t>(v.ints[i])); break;
    case Type::UInt16: a.ints.push_back(static_cast<uint16_t>(v.ints[i])); break;
    case Type::UInt32: a.ints.push_back(static_cast<uint32_t>(v.ints[i])); break;
    case Type::Int64:
    case Type::UInt64: a.ints.push_back(v.ints[i]); break;
    case Type::Float32: a.reals.push_back(static_cast<float>(v.reals[i])); break;
    case Type::Float64: a.reals.push_back(v.reals[i]); break;
    case Type::Utf8:
    case Type::LargeUtf8:
      a.bytes.append(v.bytes, v.offsets[i], v.offsets[i + 1] - v.offsets[i]);
      a.offsets.push_back(a.bytes.size());
      break;
    default: break;
  }
}

void append_null(Array& a) {
  // A null still takes a slot, so that cell numbers and buffer positions stay in step: a zero for
  // numbers, a repeated end offset for strings. Type::Other keeps no buffers at all.
  if (a.type == Type::Other) return;
  if (is_utf8(a.type))
    a.offsets.push_back(a.bytes.size());
  else if (a.type == Type::Float32 || a.type == Type::Float64)
    a.reals.push_back(0);
  else
    a.ints.push_back(0);
}

void start_array(Array& a, Type t) {
  a.type = t;
  // Offsets hold one more element than there are cells; cell i spans offsets i to i + 1.
  if (is_utf8(t) || is_list(t)) a.offsets.push_back(0);
}

// `dst[j]` = `convert(src[next value])` for every entry j that holds a value.
template <class Src, class Dst, class HasValue, class Convert>
void scatter(const std::vector<Src>& src, std::vector<Dst>& dst, size_t n, HasValue has_value,
             Convert convert) {
  // Entries without a value keep the zero. From the values 7 and 9 and entries that are set, null,
  // set comes 7 0 9. Nothing here checks the end of `src`, so the caller must know that it holds
  // enough values.
  dst.assign(n, Dst{});
  size_t vi = 0;
  for (size_t j = 0; j < n; ++j)
    if (has_value(j)) dst[j] = convert(src[vi++]);
}

// The array of a field without lists: one entry per row, so the values
// move into the array in bulk instead of entry by entry.
std::expected<Array, std::string> assemble_flat(const FileReader::Plan& p, Chunk& c,
                                                size_t num_rows) {
  const size_t n = c.entries;
  if (!c.defs.empty() && c.defs.size() != n)
    return std::unexpected(std::string("level count mismatch"));
  const uint16_t* defs = c.defs.empty() ? nullptr : c.defs.data();
  auto level = [&](size_t j) { return defs ? defs[j] : p.max_def; };
  // This path handles plans that end at the leaf itself, where `value_def` equals `max_def`, so an
  // entry either is null or has a stored value.
  auto has_value = [&](size_t j) {
    uint16_t d = level(j);
    return d >= p.value_def && d == p.max_def;
  };
  size_t needed = 0, nulls = 0;
  for (size_t j = 0; j < n; ++j) {
    uint16_t d = level(j);
    if (d < p.value_def)
      ++nulls;
    else if (d == p.max_def)
      ++needed;
  }
  Values& v = c.values;
  // scatter and the string case index the values without further tests and depend on this check.
  if (needed > v.size()) return std::unexpected(std::string("fewer values than levels"));
  if (n != num_rows)
    return std::unexpected(
        std::string("column holds a different number of rows than its row group"));
  Array a;
  a.type = p.value_type;
  a.length = n;
  // An empty `valid` stands for a column without nulls, so the bytes are built only when one was
  // seen.
  if (nulls > 0) {
    a.valid.resize(n);
    for (size_t j = 0; j < n; ++j) a.valid[j] = level(j) >= p.value_def;
  }
  const bool dense = needed == n;
  auto ints = [&](auto convert) {
    scatter(v.ints, a.ints, n, has_value,
            [&](int64_t x) { return static_cast<int64_t>(convert(x)); });
  };
  switch (a.type) {
    case Type::Boolean: ints([](int64_t x) { return x != 0; }); break;
    case Type::Int8: ints([](int64_t x) { return static_cast<int8_t>(x); }); break;
    case Type::Int16: ints([](int64_t x) { return static_cast<int16_t>(x); }); break;
    case Type::Int32: ints([](int64_t x) { return static_cast<int32_t>(x); }); break;
    case Type::UInt8: ints([](int64_t x) { return static_cast<uint8_t>(x); }); break;
    case Type::UInt16: ints([](int64_t x) { return static_cast<uint16_t>(x); }); break;
    case Type::UInt32: ints([](int64_t x) { return static_cast<uint32_t>(x); }); break;
    case Type::Int64:
    case Type::UInt64:
      // With a value in each entry the buffer can be taken over as it is. The resize drops any
      // values beyond the level entries.
      if (dense) {
        a.ints = std::move(v.ints);
        a.ints.resize(n);
      } else {
        ints([](int64_t x) { return x; });
      }
      break;
    case Type::Float32:
      scatter(v.reals, a.reals, n, has_value,
              [](double x) { return static_cast<double>(static_cast<float>(x)); });
      break;
    case Type::Float64:
      if (dense) {
        a.reals = std::move(v.reals);
        a.reals.resize(n);
      } else {
        scatter(v.reals, a.reals, n, has_value, [](double x) { return x; });
      }
      break;
    case Type::Utf8:
    case Type::LargeUtf8: {
      // The values are used in order, so their bytes are the first
      // `needed` values' bytes as they lie.
      a.offsets.resize(n + 1);
      a.offsets[0] = 0;
      // A null repeats the previous end offset. For the strings "ab" and "c" with a null between
      // them, the value offsets 0 2 3 become 0 2 2 3.
      size_t vi = 0;
      for (size_t j = 0; j < n; ++j) {
        if (has_value(j)) ++vi;
        a.offsets[j + 1] = v.offsets[vi];
      }
      a.bytes = std::move(v.bytes);
      a.bytes.resize(v.offsets[needed]);
      break;
    }
    default: break;
  }
  return a;
}

// Rebuilds the arrays of one field from its leaf's levels and values.
std::expected<Array, std::string> assemble(const Field& field, const FileReader::Plan& p, Chunk& c,
                                           size_t num_rows) {
  // Leaves read for their levels alone and types without a buffer go through the general loop
  // below even if they have no lists.
  if (p.lists.empty() && c.reps.empty() && p.physical >= 0 && p.value_type != Type::Other)
    return assemble_flat(p, c, num_rows);
  const size_t k = p.lists.size();
  // levels[0..k-1] are the list arrays, levels[k] the values.
  std::vector<Array*> arrays;
  Array top;
  const Field* f = &field;
  Array* cur = &top;
  // Each list array owns the next one through `items`, and `arrays` keeps plain pointers to them
  // so that the loop below can reach any depth directly.
  for (size_t i = 0; i <= k; ++i) {
    start_array(*cur, i < k ? f->type : p.value_type);
    arrays.push_back(cur);
    if (i < k) {
      cur->items = std::make_unique<Array>();
      cur = cur->items.get();
      f = f->item.get();
    }
  }
  if (!c.defs.empty() && c.defs.size() != c.entries)
    return std::unexpected(std::string("level count mismatch"));
  if (!c.reps.empty() && c.reps.size() != c.entries)
    return std::unexpected(std::string("level count mismatch"));
  const bool decode_values = p.physical >= 0;
  size_t vi = 0, rows = 0;
  auto push_valid = [](Array& a, bool ok) {
    // The validity bytes start with the first null cell.
    if (!ok && a.valid.empty()) a.valid.assign(a.length, 1);
    if (!ok || !a.valid.empty()) a.valid.push_back(ok);
    ++a.length;
  };
  // The last entry of each level ends where its children end so far.
  auto close_entries = [&] {
    for (size_t i = 0; i < k; ++i) arrays[i]->offsets.back() = arrays[i + 1]->length;
  };
  // Take the lists [1, 2], [], null and [3] with the list level {1, 2, 1} and a maximum definition
  // level of 3. The definition levels are 3 3 1 0 3 and the repetition levels 0 1 0 0 0. The list
  // offsets grow from 0 to 0 2 2 2 3, the list validity becomes 1 1 0 1, and the value array holds
  // 1 2 3.
  for (size_t j = 0; j < c.entries; ++j) {
    const uint16_t d = c.defs.empty() ? p.max_def : c.defs[j];
    const uint16_t r = c.reps.empty() ? 0 : c.reps[j];
    if (r == 0) ++rows;
    // Without this test the entry would continue a list that was never opened.
    if (j == 0 && r != 0) return std::unexpected(std::string("first repetition level is not 0"));
    // For a list of structs that hold a list of their own, `k` is 1 while the leaf repeats up to
    // level 2; level 2 entries add nothing to the outer list.
    if (r > k) continue;  // inside a group that reads as null
    bool done = false;
    // Repetition level r means that the lists above depth r go on, while those from r downwards
    // start a new entry. With r equal to `k` no list is opened and the innermost one gains an
    // element.
    for (size_t lvl = r; lvl < k; ++lvl) {
      const FileReader::ListLevel& L = p.lists[lvl];
      Array& a = *arrays[lvl];
      // offsets.back() is always the end of the level's last entry.
      a.offsets.push_back(arrays[lvl + 1]->length);
      // Nothing exists below a null or empty list, so the deeper arrays get no cell for this
      // entry.
      if (d < L.present_def) {  // a null or an empty list
        push_valid(a, d >= L.null_def);
        done = true;
        break;
      }
      push_valid(a, true);
    }
    if (done) {
      close_entries();
      continue;
    }
    Array& v = *arrays[k];
    if (d < p.value_def) {
      append_null(v);
      push_valid(v, false);
    } else {
      // `vi` moves only when a value is consumed, since the stored values skip nulls and empty
      // lists.
      if (decode_values && d == p.max_def) {
        if (vi >= c.values.size()) return std::unexpected(std::string("fewer values than levels"));
        append_value(v, c.values, vi++);
      } else {
        append_null(v);
      }
      push_valid(v, true);
    }
    close_entries();
  }
  // Entries outnumber rows once lists are involved, so rows are counted by repetition level 0.
  if (rows != num_rows)
    return std::unexpected(
        std::string("column holds a different number of rows than its row group"));
  return top;
}

}  // namespace

std::expected<RecordBatch, std::string> FileReader::read_row_group(size_t index) const {
  if (index >= meta_.row_groups.size()) return std::unexpected(std::string("no such row group"));
  const RowGroup& g = meta_.row_groups[index];
  RecordBatch batch;
  batch.fields = fields_;
  batch.num_rows = static_cast<size_t>(g.num_rows);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Plan& p = plans_[i];
    // Such a column is just a length; its chunk is not opened, so damage in it goes unnoticed.
    if (p.leaf < 0) {
      Array a;
      a.type = Type::Other;
      a.length = batch.num_rows;
      batch.columns.push_back(std::move(a));
      continue;
    }
    const ColumnChunk& cc = g.columns[p.leaf];
    if (cc.file_path)
      return std::unexpected(std::string("column chunks in other files are not supported"));
    if (!cc.meta) return std::unexpected(std::string("column chunk without metadata"));
    // The callback charges the budget shared by all threads reading from this object, so one
    // thread's pages can use up what another would need.
    ChunkReader reader(file_, *cc.meta, p, [this](uint64_t n) { return charge(n); });
    QF_ASSIGN_OR_RETURN(Chunk chunk, reader.read(batch.num_rows));
    // The assembler may move the buffers out of `chunk`, which must not be used afterwards.
    QF_ASSIGN_OR_RETURN(Array a, assemble(fields_[i], p, chunk, batch.num_rows));
    batch.columns.push_back(std::move(a));
  }
  return batch;
}

}  // namespace quilfen::parquet
