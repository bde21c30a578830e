/*
 * Appends JSON text for whole Value trees and for single numbers and strings to a caller's buffer,
 * leaving what it already holds. A double is first split into decimal digits and an exponent, then
 * laid out positionally or in exponent form. Strings are copied in runs between the bytes that a
 * lookup table marks for escaping. Containers are walked with an explicit stack of open lists and
 * maps, so depth costs heap memory rather than call stack.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quilfen::json {

namespace {

// Shortest round-trip digits of a finite, non-zero double: the significant
// digits without sign or point, and the decimal exponent of the first one.
struct Digits {
  // Not null-terminated: count says how many are set. A double needs at most 17.
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

// For -1250.0 the library prints "-1.25e+03", which becomes digits "125", count 3, exponent 3 and
// negative true.
Digits shortest_digits(double d) {
  // The longest form is 24 characters (sign, 17 digits, point, "e+308"), so the conversion cannot
  // run out of room.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  // p points at 'e', followed by a sign and at least two digits.
  ++p;
  bool exp_negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exponent = exp_negative ? -e : e;
  return out;
}

// Appends the digits positionally; with_fraction adds ".0" to an integral
// value.
void append_positional(const Digits& dg, bool with_fraction, std::string& out) {
  if (dg.negative) out.push_back('-');
  if (dg.exponent >= 0) {
    int int_digits = dg.exponent + 1;
    // All digits lie left of the point: "125" with exponent 4 has 5 integer digits, so two zeros
    // follow, giving 12500.
    if (dg.count <= int_digits) {
      out.append(dg.digits, static_cast<size_t>(dg.count));
      out.append(static_cast<size_t>(int_digits - dg.count), '0');
      if (with_fraction) out.append(".0");
    } else {
      // The point falls inside the digits: "125" with exponent 1 gives 12.5.
      out.append(dg.digits, static_cast<size_t>(int_digits));
      out.push_back('.');
      out.append(dg.digits + int_digits, static_cast<size_t>(dg.count - int_digits));
    }
  } else {
    out.append("0.");
    // Exponent -3 puts two zeros after the point: "125" gives 0.00125.
    out.append(static_cast<size_t>(-dg.exponent - 1), '0');
    out.append(dg.digits, static_cast<size_t>(dg.count));
  }
}

// Which bytes of a string need an escape: 0 none, 1 a short escape, 2 \u00xx.
struct EscapeTable {
  unsigned char kind[256] = {};
  char short_form[256] = {};
  constexpr EscapeTable() {
    // Must run before the set_short calls, which overwrite the entries of the five control
    // characters that have a short form.
    for (int c = 0; c < 0x20; ++c) kind[c] = 2;
    auto set_short = [this](unsigned char c, char e) {
      kind[c] = 1;
      short_form[c] = e;
    };
    set_short('"', '"');
    set_short('\\', '\\');
    set_short('\b', 'b');
    set_short('\t', 't');
    set_short('\n', 'n');
    set_short('\f', 'f');
    set_short('\r', 'r');
  }
};

constexpr EscapeTable kEscapes;

}  // namespace

void write_uint(uint64_t u, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_int(int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Zero has no first significant digit to scale by, so it is settled here; signbit is needed
  // because -0.0 == 0.0 holds.
  if (d == 0.0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  Digits dg = shortest_digits(d);
  if (dg.exponent >= -5 && dg.exponent <= 15) {
    append_positional(dg, true, out);
    return;
  }
  // Exponent form: digits "15" with exponent -7 and the negative flag give -1.5e-7, while a single
  // digit gets no point, as in 1e+16.
  if (dg.negative) out.push_back('-');
  out.push_back(dg.digits[0]);
  if (dg.count > 1) {
    out.push_back('.');
    out.append(dg.digits + 1, static_cast<size_t>(dg.count - 1));
  }
  out.push_back('e');
  out.push_back(dg.exponent < 0 ? '-' : '+');
  write_uint(static_cast<uint64_t>(std::abs(dg.exponent)), out);
}

void write_double_positional(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0.0) {
    out.push_back('0');
    return;
  }
  append_positional(shortest_digits(d), false, out);
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied. For a"b the quote flushes a, appends \" and moves run
  // to b, which the append after the loop writes.
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    // char may be signed, and a byte from 0x80 up would then give a negative index.
    unsigned char c = static_cast<unsigned char>(*p);
    unsigned char kind = kEscapes.kind[c];
    if (kind == 0) continue;
    out.append(run, p);
    if (kind == 1) {
      char esc[2] = {'\\', kEscapes.short_form[c]};
      out.append(esc, 2);
    } else {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

namespace {

void write_scalar(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case Value::Kind::UInt: write_uint(value.as_uint(), out); return;
    case Value::Kind::Int: write_int(value.as_negative_int(), out); return;
    case Value::Kind::Double: write_double(value.as_double(), out); return;
    case Value::Kind::String: write_string(value.as_string(), out); return;
    default: return;
  }
}

// One open list or map: the container and the next element to write.
struct Open {
  const Value* container;
  size_t next;
};

}  // namespace

void write(const Value& value, std::string& out) { write(value, out, nullptr); }

// Iterative, so that values nested arbitrarily deep are written with a
// work list instead of one stack frame per level.
bool write(const Value& value, std::string& out, base::Interrupt* interrupt) {
  if (!value.is_list() && !value.is_map()) {
    write_scalar(value, out);
    return true;
  }
  std::vector<Open> open;
  // The element to write next, or null when the top open container has to supply one.
  const Value* item = &value;
  // Asked from the kItemsPerAsk-th item on: a small container asks nothing.
  for (uint64_t step = 1;; ++step) {
    // Steps count turns of the loop, so a turn that only closes a container counts too.
    if (base::interrupted_at(interrupt, step)) return false;
    // Write `item`: a scalar at once, a container by opening it.
    if (item) {
      if (item->is_list()) {
        out.push_back('[');
        open.push_back({item, 0});
      } else if (item->is_map()) {
        out.push_back('{');
        open.push_back({item, 0});
      } else {
        write_scalar(*item, out);
      }
      item = nullptr;
    }
    if (open.empty()) return true;
    // This reference stays valid because the stack is not pushed to again before the next turn.
    Open& top = open.back();
    if (top.container->is_list()) {
      const ValueList& list = top.container->as_list();
      // An empty container gets here in the turn that opened it, giving [] at once.
      if (top.next == list.size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      item = &list[top.next++];
    } else {
      const auto& entries = top.container->as_map().entries();
      if (top.next == entries.size()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      const auto& entry = entries[top.next++];
      // The key goes out now, so that only the value is left as the pending item.
      write_string(entry.first, out);
      out.push_back(':');
      item = &entry.second;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace quilfen::json
