/*
 * Checks the cache that maps a query text to its parse outcome. parse_through calls the parser
 * only when the text is not cached, and it keeps failures as well as statements. Most tests pass
 * in their own cache and a counting parser, so a hit shows as a count that does not move; the last
 * one uses the cache that belongs to the thread.
 */
#include "exec/mod/parse_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace quilfen::exec {
namespace {

// A parser that counts its calls and fails for texts starting with '!'.
struct CountingParser {
  int calls = 0;
  // The function holds a pointer to this object, so the object must outlive it. Each call to fn()
  // gives a new function on the same counter.
  ParseFunction fn() {
    return [this](std::string_view text) -> std::expected<parser::ParsedQuery, std::string> {
      ++calls;
      if (!text.empty() && text[0] == '!') return std::unexpected("bad text " + std::string(text));
      return parser::ParsedQuery{parser::Statement{}, text.size() > 100};
    };
  }
};

std::string text_n(int i) { return "CREATE (n" + std::to_string(i) + ")"; }

TEST(ParseCacheTest, HitsShareTheStatementAndErrorsAreCached) {
  ParseCache cache;
  CountingParser parser;
  auto first = parse_through(cache, "CREATE ()", parser.fn());
  auto second = parse_through(cache, "CREATE ()", parser.fn());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(parser.calls, 1);
  // Equal pointers show that a hit hands out the same statement and not a copy.
  EXPECT_EQ(first->statement.get(), second->statement.get());

  auto bad1 = parse_through(cache, "!x", parser.fn());
  auto bad2 = parse_through(cache, "!x", parser.fn());
  ASSERT_FALSE(bad1);
  ASSERT_FALSE(bad2);
  EXPECT_EQ(parser.calls, 2);
  EXPECT_EQ(bad1.error(), CypherError::parse("bad text !x"));
  EXPECT_EQ(bad2.error(), bad1.error());

  // Texts differing only in case or white space are different keys.
  parse_through(cache, "create ()", parser.fn());
  parse_through(cache, "CREATE  ()", parser.fn());
  EXPECT_EQ(parser.calls, 4);
}

TEST(ParseCacheTest, FullCacheEvictsTheLeastRecentlyUsed) {
  ParseCache cache;
  CountingParser parser;
  for (int i = 0; i < 256; ++i) parse_through(cache, text_n(i), parser.fn());
  EXPECT_EQ(cache.size(), 256u);
  // Using text 0 again makes text 1 the oldest.
  parse_through(cache, text_n(0), parser.fn());
  EXPECT_EQ(parser.calls, 256);

  parse_through(cache, text_n(256), parser.fn());
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.contains(text_n(0)));
  EXPECT_FALSE(cache.contains(text_n(1)));
  // Asking contains() must not count as a use: text 2 is looked up here and is still the next one
  // evicted.
  EXPECT_TRUE(cache.contains(text_n(2)));
  EXPECT_TRUE(cache.contains(text_n(256)));

  parse_through(cache, text_n(257), parser.fn());
  EXPECT_FALSE(cache.contains(text_n(2)));
  EXPECT_EQ(cache.size(), 256u);

  // The evicted text is parsed again.
  parse_through(cache, text_n(1), parser.fn());
  // 256 first parses, then texts 256 and 257, then text 1 again make 259.
  EXPECT_EQ(parser.calls, 259);
}

TEST(ParseCacheTest, TextsOverTheSizeLimitAreNeverCached) {
  ParseCache cache;
  CountingParser parser;
  const std::string at_limit(8192, 'x');
  const std::string over(8193, 'x');
  const std::string bad_over = "!" + std::string(8192, 'x');
  for (int i = 0; i < 2; ++i) {
    parse_through(cache, at_limit, parser.fn());
    auto r = parse_through(cache, over, parser.fn());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->needs_deep_stack);
    EXPECT_FALSE(parse_through(cache, bad_over, parser.fn()));
  }
  // The text at the limit is parsed once, and the two longer ones twice each: 1 + 2 + 2.
  EXPECT_EQ(parser.calls, 5);
  EXPECT_TRUE(cache.contains(at_limit));
  EXPECT_FALSE(cache.contains(over));
  EXPECT_FALSE(cache.contains(bad_over));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ParseCacheTest, EachThreadHasItsOwnCache) {
  const std::string text = "CREATE (a:ThreadCacheProbe)";
  ASSERT_TRUE(parse_cached(text));
  EXPECT_TRUE(thread_parse_cache().contains(text));
  // Starts as true, so the false checked below must have been written by the other thread. The
  // join makes reading it safe from a race.
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = thread_parse_cache().contains(text); }).join();
  EXPECT_FALSE(seen_elsewhere);
}

}  // namespace
}  // namespace quilfen::exec
