// The CSV dialect's splitting and field texts, and the line reader's
// endings, limits and numbering.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "exec/copy/csv.h"
#include "exec/copy/line_reader.h"
#include "exec/copy/piece_runner.h"
#include "exec/copy/row_reader.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::copy {
namespace {

// Tests CSV reading from the splitting of one line up to whole files, with JSONL files alongside.
// Split cases go through split_csv_line or a CsvSplitter fed one line at a time, and the fixture
// writes bytes to a temporary file for the line and row readers. read_all flattens the rows,
// places, column names and fault of a read into one string, so a file cut into pieces and
// converted on several threads can be compared with a read in one piece by plain equality.
std::vector<std::pair<std::string, bool>> fields(std::string_view line, std::string_view d = ",") {
  std::vector<std::pair<std::string, bool>> out;
  for (const CsvField& f : split_csv_line(line, d)) out.emplace_back(f.text, f.quoted);
  return out;
}

TEST(CsvSplit, Table) {
  using F = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(fields(R"(1,"a,b", x )"), (F{{"1", false}, {"a,b", true}, {"x", false}}));
  // Of the six quotes the outer two enclose the field and the inner four are two doubled quotes,
  // leaving a text of two quote characters.
  EXPECT_EQ(fields(R"("""""")"), (F{{"\"\"", true}}));
  // An empty line is one empty field, not zero fields.
  EXPECT_EQ(fields(""), (F{{"", false}}));
  EXPECT_EQ(fields(",,"), (F{{"", false}, {"", false}, {"", false}}));
  // Quotes may open and close in mid-field: they are dropped, the comma between them does not
  // split, and the whole field counts as quoted.
  EXPECT_EQ(fields(R"(a"b,c"d)"), (F{{"ab,cd", true}}));
  // Spaces outside the quotes stay, whereas the unquoted x in the first case is trimmed: one
  // quoted part turns trimming off for the field.
  EXPECT_EQ(fields(R"( "x" )"), (F{{" x ", true}}));
  // Splitting a single line accepts an open quote and runs to the end; the file reader reports the
  // same thing as a fault, as checked further down.
  EXPECT_EQ(fields(R"("open,to end)"), (F{{"open,to end", true}}));
  EXPECT_EQ(fields("a,b;c", ";"), (F{{"a,b", false}, {"c", false}}));
  // The delimiter is one character of two bytes. The literal is broken before b because b is a hex
  // digit and would otherwise join the \xa7 escape.
  EXPECT_EQ(fields("a\xc2\xa7"
                   "b",
                   "\xc2\xa7"),
            (F{{"a", false}, {"b", false}}));
  // The trimmed characters are U+3000 and U+00A0, so trimming covers Unicode spaces and not just
  // ASCII ones.
  EXPECT_EQ(fields("\xe3\x80\x80x\xc2\xa0"), (F{{"x", false}}));
}

TEST(CsvSplit, QuotedLineBreaksContinueTheRecord) {
  CsvSplitter s(",");
  s.begin();
  // feed returns false while a quoted field is still open. The ending is passed separately because
  // it becomes part of the field's text, so \r\n and \n must each survive as they were.
  EXPECT_FALSE(s.feed("1,\"a", "\r\n"));
  EXPECT_FALSE(s.feed("b", "\n"));
  EXPECT_TRUE(s.feed("c\",2", "\n"));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.fields()[1].text, "a\r\nb\nc");
  EXPECT_EQ(s.fields()[2].text, "2");
}

TEST(CsvText, ValuesRoundTripThroughTheReader) {
  for (const char* json :
       {"null", "true", "2.0", "2", "-7", "1e+300", "\"say \\\"hi\\\"\"", "\"007\"", "\"\"",
        "[1,\"a\",null]", "{\"k\":{\"n\":[]}}", "\"line\\nbreak, comma\""}) {
    // The strings "007" and "" are the delicate ones: they must come back as strings, not as a
    // number or a null.
    Value v = *json::parse(json);
    std::string text;
    append_csv_value(v, text);
    CsvSplitter s(",");
    s.begin();
    size_t start = 0;
    bool done = false;
    // A line break inside a value spreads its record over several lines, so the text is cut at
    // each \n and fed until the splitter reports the record complete.
    while (!done) {
      size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      done = s.feed(line, nl == std::string::npos ? "" : "\n");
      start = nl + 1;
    }
    ASSERT_EQ(s.size(), 1u) << json;
    EXPECT_EQ(csv_cell_value(s.fields()[0]), v) << json << " as " << text;
  }
  std::string text;
  // The text itself is checked here, since the ".0" is what tells a float from the integer 2.
  append_csv_value(*json::parse("2.0"), text);
  EXPECT_EQ(text, "2.0");
}

class LineReaderTest : public ::testing::Test {
 protected:
  std::string file(std::string_view bytes) {
    // The process id keeps parallel test processes apart, but within one process each call
    // overwrites the file of the call before.
    path_ = std::filesystem::temp_directory_path() / ("qf_lines_" + std::to_string(::getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path.
    std::ofstream(path_, std::ios::binary) << bytes;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(LineReaderTest, EndingsAndNumbers) {
  // A lone \r does not end a line, so "b\rc" stays whole, and the last line has an empty ending.
  auto r = LineReader::open(file("a\r\n\nb\rc\nlast"));
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, std::string>> got;
  for (;;) {
    auto line = r->next();
    ASSERT_TRUE(line);
    // The outer result carries an error; an empty inner one means the end of the file.
    if (!*line) break;
    got.emplace_back((*line)->text, (*line)->ending);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "\r\n"}, {"", "\n"}, {"b\rc", "\n"}, {"last", ""}}));
  EXPECT_EQ(r->number(), 4u);
}

TEST_F(LineReaderTest, LongLinesAndBadUtf8AreErrors) {
  std::string big(kMaxLineBytes + 1, 'x');
  auto r = LineReader::open(file("ok\n" + big + "\nafter\n"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->next());
  auto line = r->next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "line longer than 8388608 bytes");
  // The overlong line is counted although it was refused, so the number points at the faulty line.
  EXPECT_EQ(r->number(), 2u);
  // These are the first two bytes of a three-byte sequence, which the newline cuts short.
  auto bad = LineReader::open(file("\xe2\x82\n"));
  auto b = bad->next();
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("utf-8"), std::string::npos);
  EXPECT_FALSE(LineReader::open("/nonexistent/qf/file"));
}

// Everything a reader hands over for a file: the column names, every row
// with its place, and the fault that ended the reading.
std::string read_all(const std::string& path, bool jsonl, ReaderOptions options, uint32_t threads) {
  auto reader = (jsonl ? open_jsonl_reader : open_csv_reader)(path, options);
  if (!reader) return "open: " + reader.error();
  std::string out;
  auto take = [&](RowBatch& batch) -> std::expected<bool, std::string> {
    for (size_t i = 0; i < batch.rows.size(); ++i) {
      json::write(Value::map(batch.rows[i]), out);
      out += " @" + (*reader)->where(batch.places[i]) + "\n";
    }
    if (batch.failed()) out += "fault: " + batch.error + "\n";
    // True even after a fault, so the fault is recorded as text here and "stopped:" is left for
    // errors that read_in_order itself returns.
    return true;
  };
  auto done = read_in_order(**reader, threads, nullptr, take);
  if (!done) out += "stopped: " + done.error();
  if (const auto* names = (*reader)->column_names()) {
    out += "names:";
    for (const auto& n : *names) out += " " + n;
  }
  return out;
}

// Cutting a file into pieces, however small, and converting them on any
// number of threads hands over exactly what one whole piece does: the same
// rows, places, names and first fault.
TEST_F(LineReaderTest, PiecesReadAsTheWholeFile) {
  std::string big(kMaxLineBytes + 5, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool jsonl = false;
    bool header = true;
    std::string delimiter = ",";
  };
  // In "long quoted record" each physical line stays under the line limit while the record they
  // form is longer than it.
  std::vector<Case> cases = {
      {"plain", "a,b\n1,x\n2,y\n\n3,\"z\"\n"},
      {"quoted breaks", "a,b\r\n1,\"p\nq\"\r\n\n2,\"r\"\"\n\"\"s\"\n3,t"},
      {"header with a break", "\"a\nb\",c\n1,2\n"},
      {"no header", "\n\n1,2\n3,4\n", false, false},
      {"no header blank only", "\n \n", false, false},
      {"ragged", "a,b\n1,2\n3\n4,5\n"},
      {"bad utf-8 late", "a\n1\n2\n\xe2\x82\n3\n"},
      {"unterminated", "a,b\n1,2\n3,\"open\n4,5\n"},
      {"semicolons", "a;b\n1;\"x;y\"\n", false, true, ";"},
      {"long line", "a\n1\n" + big + "\n2\n"},
      {"long quoted record", "a\n1\n\"" + big.substr(0, kMaxLineBytes / 2) + "\n" +
                                 big.substr(0, kMaxLineBytes / 2) + "\"\n2\n"},
      {"jsonl", "{\"a\":1}\n\n{\"b\":[1,2]}\r\n{\"c\":\"x\"}", true},
      {"jsonl not an object", "{\"a\":1}\n[1]\n{\"a\":2}\n", true},
      {"jsonl parse error", "{\"a\":1}\n{\"a\":\n", true},
      {"jsonl long line", "{\"a\":1}\n" + big + "\n{}\n", true},
      {"empty", "", false, true},
  };
  for (const Case& c : cases) {
    std::string path = file(c.bytes);
    ReaderOptions whole;
    whole.header = c.header;
    whole.delimiter = c.delimiter;
    // 1 GiB is far above the largest case, a little over 8 MiB, so the file is read as a single
    // piece.
    whole.piece_bytes = size_t{1} << 30;
    std::string expected = read_all(path, c.jsonl, whole, 1);
    // Sizes this small put cuts inside lines, quoted fields and multi-byte characters.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
      for (uint32_t threads : {1u, 3u}) {
        ReaderOptions cut = whole;
        cut.piece_bytes = piece;
        EXPECT_EQ(read_all(path, c.jsonl, cut, threads), expected)
            << c.name << ", pieces of " << piece << ", threads " << threads;
      }
    }
  }
  // The whole reads themselves, where the fault lies.
  auto whole_read = [&](const std::string& bytes, bool jsonl) {
    ReaderOptions o;
    return read_all(file(bytes), jsonl, o, 1);
  };
  EXPECT_NE(whole_read("a,b\n1,2\n3,\"open\n4,5\n", false)
                .find("fault: error reading CSV line 3 of '" + path_.string() +
                      "': unterminated quoted field"),
            std::string::npos);
  EXPECT_NE(whole_read("a\n1\n" + big + "\n2\n", false)
                .find("fault: error reading CSV line 3 of '" + path_.string() +
                      "': line longer than 8388608 bytes"),
            std::string::npos);
  EXPECT_NE(whole_read("{}\n\n[1]\n", true)
                .find("fault: line 3 of '" + path_.string() + "': JSONL row must be a JSON object"),
            std::string::npos);
}

// A stop asked before a piece is converted ends it at its first row,
// however few rows the piece holds.
TEST_F(LineReaderTest, AStopEndsAPieceAtItsFirstRow) {
  for (bool jsonl : {false, true}) {
    auto reader = (jsonl ? open_jsonl_reader : open_csv_reader)(
        file(jsonl ? "{\"a\":1}\n{\"a\":2}\n" : "a\n1\n2\n"), ReaderOptions{});
    ASSERT_TRUE(reader) << reader.error();
    auto piece = (*reader)->next_piece();
    ASSERT_TRUE(piece && *piece) << jsonl;
    base::Interrupt interrupt;
    interrupt.request();
    RowBatch batch;
    batch.interrupt = &interrupt;
    (*piece)->convert(batch);
    EXPECT_EQ(batch.error, base::kInterruptedMessage) << jsonl;
    EXPECT_TRUE(batch.rows.empty()) << jsonl;
  }
}

}  // namespace
}  // namespace quilfen::copy
