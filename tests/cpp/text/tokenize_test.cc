// Tokenisation: folding, segmentation, lower-casing, stop words, stemming
// and the term length limit, through text::tokenize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/case.h"
#include "text/tokenize.h"

namespace quilfen::text {
namespace {

using L = Language;

// Expected terms are given as words and stemmed with the library's stemmer,
// so the table checks our steps rather than the Snowball algorithms.
TermCounts stems_of(std::initializer_list<std::pair<std::string, uint32_t>> words, L lang) {
  TermCounts out;
  for (const auto& [w, n] : words) out[stem(w, lang)] += n;
  return out;
}

struct Case {
  const char* text;
  L lang;
  std::initializer_list<std::pair<std::string, uint32_t>> words;
};

TEST(Tokenize, Table) {
  const Case cases[] = {
      {"", L::English, {}},
      {" \t\n\u3000\u00a0", L::English, {}},
      {"!!! ...", L::English, {}},
      {"The Running Dogs ran", L::English, {{"running", 1}, {"dogs", 1}, {"ran", 1}}},
      // Folded to "Creme BRuLeE", then lower-cased.
      {"Crème BRÛLÉE", L::English, {{"creme", 1}, {"brulee", 1}}},
      {"Straße Æsir Þór", L::English, {{"strasse", 1}, {"aesir", 1}, {"thor", 1}}},
      // A combining mark is not folded and stays part of its word.
      {"Cre\u0300me", L::English, {{"cre\u0300me", 1}}},
      {"don't dont", L::English, {{"dont", 1}}},
      // The typographic apostrophe joins letters too, but is not the stop
      // word's apostrophe.
      {"don\u2019t", L::English, {{"don\u2019t", 1}}},
      {"1,000 and 2024", L::English, {{"1,000", 1}, {"2024", 1}}},
      {"3.14;15 e.g. a:b", L::English, {{"3.14;15", 1}, {"e.g", 1}, {"a:b", 1}}},
      {"a × b", L::English, {{"b", 1}}},
      {"word Word WORD", L::English, {{"word", 3}}},
      {"el perro y el gato", L::Spanish, {{"perro", 1}, {"gato", 1}}},
      {"el perro y el gato", L::English, {{"el", 2}, {"perro", 1}, {"y", 1}, {"gato", 1}}},
      {"der Hund und die Katze", L::German, {{"hund", 1}, {"katze", 1}}},
      // No dictionary for Han: every ideograph stands alone.
      {"中文分词", L::English, {{"中", 1}, {"文", 1}, {"分", 1}, {"词", 1}}},
      // Final sigma in full lower-casing.
      {"ΟΔΟΣ", L::English, {{"οδος", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.text, c.lang), stems_of(c.words, c.lang)) << c.text;
  }
  EXPECT_EQ(tokenize("The Running Dogs ran", L::English),
            (TermCounts{{"run", 1}, {"dog", 1}, {"ran", 1}}));
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(fold_latin1("Crème BRÛLÉE ×÷"), "Creme BRuLeE ×÷");
}

TEST(Tokenize, EveryStopWordIsDroppedUnlessSpelledWithFoldedLetters) {
  for (uint8_t tag = 1; tag <= 6; ++tag) {
    const L lang = language_from_tag(tag);
    for (std::string_view w : stop_words(lang)) {
      const bool latin1 = w.find('\xc3') != std::string_view::npos;
      TermCounts got = tokenize(w, lang);
      // Entries such as "très" or "für" meet only their folded spelling and
      // so never match: the word is dropped only when that spelling is a
      // stop word itself (Italian "è" folds to "e").
      const bool dropped = !latin1 || is_stop_word(fold_latin1(w), lang);
      EXPECT_EQ(got.empty(), dropped) << language_name(lang) << ": " << w;
    }
  }
  EXPECT_EQ(tokenize("tres", L::French), tokenize("très", L::French));
}

TEST(Tokenize, StemsLongerThan480BytesAreDropped) {
  for (size_t len : {479u, 480u, 481u, 2000u}) {
    std::string word(len, 'x');
    ASSERT_EQ(stem(word, L::English), word);
    TermCounts got = tokenize("hello " + word, L::English);
    EXPECT_EQ(got.count(word), len <= 480 ? 1u : 0u) << len;
    EXPECT_EQ(document_length(got), len <= 480 ? 2u : 1u) << len;
  }
}

TEST(Tokenize, IllFormedUtf8IsNotFatal) {
  TermCounts got = tokenize(std::string("ab\xff\xfe"
                                        "cd \xc3",
                                        7),
                            L::English);
  EXPECT_FALSE(got.empty());
}

TEST(Tokenize, TokenizerIdsAgreeWithTokenize) {
  // One tokenizer over many texts: words it remembers, words that stem
  // alike, stop words, a word too long to remember and non-ASCII text.
  const std::string long_word(100, 'q');
  const std::string texts[] = {"The Running Dogs ran",       "runs RUN running dogs the",
                               "Crème BRÛLÉE, crème brulee", "don't " + long_word + " " + long_word,
                               "ΟΔΟΣ οδος 1,000 中文",       ""};
  Tokenizer t(L::English);
  std::vector<uint32_t> ids;
  std::vector<std::pair<uint32_t, uint32_t>> counts;
  IdCounter counter;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      ids.clear();
      t.terms(text, ids);
      counter.count(ids, counts);
      TermCounts got;
      for (const auto& [id, n] : counts) got.emplace(std::string(t.term(id)), n);
      EXPECT_EQ(got, tokenize(text, L::English)) << text;
    }
  }
  EXPECT_EQ(t.term_count(), 10u);  // run dog ran creme brulee q.. οδος 1,000 中 文
}

TEST(Tokenize, TokenizerRemembersManyWordsOfEveryLength) {
  // Thousands of distinct words, 2 to 72 letters, most told apart only
  // after their 16th byte (beyond what one slot holds, and beyond what is
  // remembered), read twice: the second pass is
  // answered from memory, after the table has grown several times.
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w = "xq" + std::string(static_cast<size_t>(i % 68), 'z');
    for (int n = i; n > 0; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    words.push_back(w);
  }
  std::string text;
  for (const std::string& w : words) text += w + " ";
  Tokenizer t(L::English);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> ids;
    t.terms(text, ids);
    ASSERT_EQ(ids.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i)
      ASSERT_EQ(t.term(ids[i]), stem(words[i], L::English)) << words[i] << " round " << round;
  }
}

TEST(Language, NamesTagsAndLowerCasing) {
  std::string lowered;
  EXPECT_EQ(language_from_name("GerMAN", &lowered), L::German);
  EXPECT_EQ(lowered, "german");
  EXPECT_EQ(language_from_name("en", &lowered), std::nullopt);
  EXPECT_EQ(language_from_name("ENGLİSH", &lowered), std::nullopt);  // İ lower-cases to i + dot
  EXPECT_EQ(language_from_name("Portuguese"), L::Portuguese);
  for (uint8_t tag : {0, 1, 7, 9, 255}) EXPECT_EQ(language_from_tag(tag), L::English);
  EXPECT_EQ(language_from_tag(3), L::French);
  EXPECT_EQ(unknown_language_text("en"),
            "unknown language 'en' (expected one of: english, spanish, french, german, italian, "
            "portuguese)");
  EXPECT_EQ(trim_white_space("\u3000 x y\u00a0\n"), "x y");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
}

// The case and white-space toolkit that the tokenizer, the Cypher string
// functions and the error classifier share.
TEST(CaseToolkit, MappingAndOneSidedTrims) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Ab1 z", "ab1 z", "AB1 Z"},
      {"straße", "straße", "STRASSE"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2",
       "\u039f\u0394\u039f\u03a3"},  // final sigma: ς
      {"\u0130", "i\u0307", "\u0130"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(to_lower("a\xff"), "a\uFFFD");  // ill-formed UTF-8
  const std::string padded = "\u00a0 x \u3000";
  EXPECT_EQ(trim_white_space(padded, true, false), "x \u3000");
  EXPECT_EQ(trim_white_space(padded, false, true), "\u00a0 x");
  EXPECT_EQ(trim_white_space(padded, false, false), padded);
  // A stray byte is not white space: trimming stops there.
  EXPECT_EQ(trim_white_space(" \x80 ", true, true), "\x80");
}

// A long text split with an interrupt at hand gives the terms of the whole
// text, whatever the pieces cut through (words joined by apostrophes and
// periods, numbers with separators, Latin-1 letters, emoji sequences and
// ideographs); an interrupt asked to stop ends it with nothing.
TEST(Tokenize, InPiecesGivesTheTermsOfTheWhole) {
  const std::vector<std::string> words = {
      "Ann's",    "e.g.",  "3.14",   "1,000",  "Straße",
      "CAFÉ",     "naïve", "ＡＢＣ", "日本語", "\U0001F1EB\U0001F1F7",
      "a\u0301b", "x_y",   "  ",     "\n",     "don't",
      "running",  "the",   "über"};
  std::string text;
  for (size_t i = 0; text.size() < 5 * kStopPiece; ++i)
    text += words[i % words.size()] + (i % 7 == 0 ? "" : " ");
  for (L lang : {L::English, L::German}) {
    auto pieces = tokenize(text, lang, nullptr);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, tokenize(text, lang));
  }
  base::Interrupt stopped;
  stopped.request();
  EXPECT_FALSE(tokenize(text, L::English, &stopped).has_value());
}

}  // namespace
}  // namespace quilfen::text
