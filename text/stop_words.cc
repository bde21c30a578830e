/*
 * Holds a fixed stop word list for each language and answers whether a word is in one. stop_words
 * picks the array for a language, and is_stop_word builds hash sets from those arrays on its first
 * call and searches them from then on. The tokenizer asks after lower-casing a word and before
 * stemming it, so the lists hold whole lower-case words, not stems.
 */
#include <array>
#include <unordered_set>

#include "text/tokenize.h"

namespace quilfen::text {

namespace {

// Contractions are listed whole because word segmentation keeps an apostrophe between two letters
// inside the word: "don't" arrives as one segment, not as "don" and "t". An entry with a capital
// letter could never match, as words are lower-cased before the lookup.
constexpr std::string_view kEnglish[] = {
    "a",          "about",   "above",     "after",   "again",    "against",    "all",    "am",
    "an",         "and",     "any",       "are",     "aren't",   "as",         "at",     "be",
    "because",    "been",    "before",    "being",   "below",    "between",    "both",   "but",
    "by",         "can't",   "cannot",    "could",   "couldn't", "did",        "didn't", "do",
    "does",       "doesn't", "doing",     "don't",   "down",     "during",     "each",   "few",
    "for",        "from",    "further",   "had",     "hadn't",   "has",        "hasn't", "have",
    "haven't",    "having",  "he",        "he'd",    "he'll",    "he's",       "her",    "here",
    "here's",     "hers",    "herself",   "him",     "himself",  "his",        "how",    "how's",
    "i",          "i'd",     "i'll",      "i'm",     "i've",     "if",         "in",     "into",
    "is",         "isn't",   "it",        "it's",    "its",      "itself",     "let's",  "me",
    "more",       "most",    "mustn't",   "my",      "myself",   "no",         "nor",    "not",
    "of",         "off",     "on",        "once",    "only",     "or",         "other",  "ought",
    "our",        "ours",    "ourselves", "out",     "over",     "own",        "same",   "shan't",
    "she",        "she'd",   "she'll",    "she's",   "should",   "shouldn't",  "so",     "some",
    "such",       "than",    "that",      "that's",  "the",      "their",      "theirs", "them",
    "themselves", "then",    "there",     "there's", "these",    "they",       "they'd", "they'll",
    "they're",    "they've", "this",      "those",   "through",  "to",         "too",    "under",
    "until",      "up",      "very",      "was",     "wasn't",   "we",         "we'd",   "we'll",
    "we're",      "we've",   "were",      "weren't", "what",     "what's",     "when",   "when's",
    "where",      "where's", "which",     "while",   "who",      "who's",      "whom",   "why",
    "why's",      "with",    "won't",     "would",   "wouldn't", "you",        "you'd",  "you'll",
    "you're",     "you've",  "your",      "yours",   "yourself", "yourselves",
};

// Lists may share words, since a lookup searches only the list of the language asked for: "son" is
// in both this list and the French one, but not in the English one.
constexpr std::string_view kSpanish[] = {
    "el",    "la",       "los",      "las", "un",  "una", "unos",    "unas",  "y",    "o",
    "pero",  "si",       "de",       "del", "a",   "al",  "en",      "con",   "por",  "para",
    "como",  "es",       "esta",     "fue", "son", "sus", "mi",      "tu",    "su",   "nos",
    "me",    "te",       "se",       "lo",  "le",  "que", "este",    "aquel", "ella", "ellos",
    "ellas", "nosotros", "vosotros", "mis", "tus", "muy", "tambien", "donde",
};

constexpr std::string_view kFrench[] = {
    "le",  "la",  "les", "un",  "une",  "des",   "et",   "ou",    "mais", "si",   "de",    "du",
    "à",   "au",  "aux", "en",  "avec", "par",   "pour", "comme", "est",  "sont", "était", "été",
    "mon", "ton", "son", "mes", "tes",  "ses",   "nous", "vous",  "il",   "elle", "ils",   "elles",
    "se",  "y",   "que", "qui", "ce",   "cette", "dans", "sur",   "pas",  "plus", "très",  "donc",
};

constexpr std::string_view kGerman[] = {
    "der",  "die",  "das",  "ein", "eine", "einer", "eines",   "einem", "einen", "und",
    "oder", "aber", "wenn", "von", "vom",  "zu",    "zum",     "zur",   "in",    "im",
    "mit",  "für",  "wie",  "ist", "sind", "war",   "gewesen", "mein",  "dein",  "sein",
    "ihr",  "wir",  "sie",  "es",  "er",   "sich",  "dass",    "was",   "wer",   "aus",
    "bei",  "nach", "um",   "am",  "an",   "als",   "auch",    "so",
};

constexpr std::string_view kItalian[] = {
    "il",     "la",    "i",    "gli", "le",     "un",  "uno", "una", "e",      "o",
    "ma",     "se",    "di",   "da",  "in",     "con", "su",  "per", "tra",    "fra",
    "come",   "è",     "sono", "era", "stato",  "mio", "tuo", "suo", "nostro", "vostro",
    "loro",   "mi",    "ti",   "si",  "ci",     "vi",  "lo",  "che", "chi",    "questo",
    "quello", "anche", "più",  "non", "perché", "ed",  "ad",
};

constexpr std::string_view kPortuguese[] = {
    "o",    "a",    "os",     "as",     "um",    "uma",  "uns",    "umas", "e",   "ou",
    "mas",  "se",   "de",     "do",     "da",    "dos",  "das",    "em",   "no",  "na",
    "nos",  "nas",  "com",    "por",    "para",  "como", "é",      "são",  "era", "foi",
    "meu",  "teu",  "seu",    "nosso",  "vosso", "me",   "te",     "lhe",  "que", "quem",
    "este", "esta", "aquele", "também", "mais",  "não",  "porque", "sem",
};

// These counts stop the build when an entry is dropped or added by accident, so a deliberate
// change to a list has to change its number too. They count array entries, not distinct words: a
// word listed twice counts twice here, though it takes one place in the lookup set.
static_assert(std::size(kEnglish) == 174);
static_assert(std::size(kSpanish) == 48);
static_assert(std::size(kFrench) == 48);
static_assert(std::size(kGerman) == 48);
static_assert(std::size(kItalian) == 47);
static_assert(std::size(kPortuguese) == 48);

}  // namespace

// The span refers to a constant array that exists for the whole run of the program, so callers may
// keep it and need not free anything. Each array converts to a span that carries its own length,
// which lets the lists differ in size (174 English words, 47 Italian).
std::span<const std::string_view> stop_words(Language language) {
  switch (language) {
    case Language::English: return kEnglish;
    case Language::Spanish: return kSpanish;
    case Language::French: return kFrench;
    case Language::German: return kGerman;
    case Language::Italian: return kItalian;
    case Language::Portuguese: return kPortuguese;
  }
  // Reached only by a value outside the enum, for which the English list stands in.
  return kEnglish;
}

// Compares bytes exactly, so the caller must lower-case the word first: "the" is found in English,
// "The" is not. The language must be one of the six enum values, because it is used as an array
// index without a check.
bool is_stop_word(std::string_view lowered, Language language) {
  using Set = std::unordered_set<std::string_view>;
  // The sets for all six languages are built together on the first call. The language guarantees
  // that this runs once even if several threads arrive at the same time, and later calls only
  // read, so they need no lock. The sets store views, not copies, which is sound because the views
  // point at string literals.
  static const std::array<Set, 6> sets = [] {
    std::array<Set, 6> out;
    for (int tag = 1; tag <= 6; ++tag) {
      auto words = stop_words(static_cast<Language>(tag));
      // Tag 1 fills slot 0 and tag 6 fills slot 5; the lookup below subtracts one in the same way,
      // so the two must change together.
      out[tag - 1] = Set(words.begin(), words.end());
    }
    return out;
  }();
  return sets[static_cast<int>(language) - 1].contains(lowered);
}

}  // namespace quilfen::text
