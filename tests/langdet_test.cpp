/*
 * Pins sentence extraction, typed and selected text verdicts, script and word ratios, word lists
 * and the text fingerprint. Tables of literal inputs hold the expected results, and a forward walk
 * acts as an oracle for extraction and trimming on random byte mixes. The verdict tests start from
 * one set of limits and change a single field to show which rule decides. One test depends on the
 * machine's dictionaries and skips itself when there are none.
 */
#include "langdet/langdet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "langdet_reference.hpp"

using namespace mivra::langdet;

namespace {

// The typed limits with the default settings.
const Limits kTyped{
    .MaxWords = 40, .MaxChars = 300, .MinWords = 2, .MinKnownRatio = 0.3, .MinLangRatio = 0.6};

// Lets a failed comparison print a word instead of a number. There is no default label, so the
// compiler can warn about an enumerator that has no name here; the last return covers values
// outside the enum.
std::string verdictName(Verdict v) {
    switch (v) {
        case VerdictReject:
            return "reject";
        case VerdictIncomplete:
            return "incomplete";
        case VerdictAccept:
            return "accept";
    }
    return "?";
}

}  // namespace

// A boundary at the very end leaves nothing after it, so the cut falls back to the boundary
// before. "Really?!" ends at "!", the tail is empty, and the text after "?" is "!". With a single
// boundary at the end, the whole trimmed text comes back.
TEST(ExtractSentence, CutsTheSentenceAtTheEndOfTheField) {
    struct Case {
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {"Hello world. I has a apple", "I has a apple"},
        {"Hello world. I has a apple.", "I has a apple."},
        {"你好。I am fine.", "I am fine."},
        {"e.g. this is it.", "this is it."},
        {"First line\nsecond line.", "second line."},
        {"Really?!", "!"},
        {"Wait...", "."},
        {"a; b.", "b."},
        {"no boundary at all", "no boundary at all"},
        {"  only one.  ", "only one."},
        {"Tabs\tcut too", "cut too"},
        {"Carriage\r\nreturns.", "returns."},
        {"全角！Full width? ok？", "ok？"},
        {"Semi；colon", "colon"},
        {"", ""},
        {" \t\n\u00A0\u3000", ""},
        {"\u00A0Padded with no-break spaces.\u00A0", "Padded with no-break spaces."},
        {"Bad \xFF byte. And \xE3\x80 cut", "And \xE3\x80 cut"},
        {"Ends in a lone trail\x80.", "Ends in a lone trail\x80."},
    };
    // The oracle has to pass the same table, so the random comparison below cannot rest on a
    // reference that is wrong in a listed case.
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractSentence(c.text), c.want) << mivra::base::quote(c.text);
        EXPECT_EQ(reference::ExtractSentence(c.text), c.want) << mivra::base::quote(c.text);
    }
}

TEST(ExtractSentence, AgreesWithTheForwardWalkOnRandomTexts) {
    // Pieces chosen to meet every case of the backward scan: both kinds of
    // terminator, line boundaries, white space inside and outside ASCII, and
    // ill-formed bytes next to boundary bytes.
    const std::vector<std::string> pieces = {
        "a",          "word",     "I",        " ",          "  ",     "\t",
        "\n",         "\r",       ".",        "!",          "?",      ";",
        "\u3002",     "\uFF01",   "\uFF1F",   "\uFF1B",     "\u00A0", "\u3000",
        "\u2028",     "\u0085",   "你好",     "こんにちは", "\xFF",   "\x80",
        "\x82",       "\xE3\x80", "\xEF\xBC", "\xE3",       "\xC2",   "\xF0\x9F\x98",
        "\U0001F600", "\xBC\x81", "\v",       "\f",
    };
    // A constant seed makes a failing text come up again on the next run. A length of 0 is
    // possible, so the empty text is covered too.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int n = 0; n < 100000; ++n) {
        std::string text;
        for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
        // ASSERT stops at the first mismatch instead of printing up to 100000 of them.
        ASSERT_EQ(ExtractSentence(text), reference::ExtractSentence(text))
            << mivra::base::quote(text);
        ASSERT_EQ(trim(text), reference::trim(text)) << mivra::base::quote(text);
    }
}

TEST(Check, JudgesTypedSentencesWithTheDefaultLimits) {
    struct Case {
        std::string text;
        Verdict want;
    };
    const std::vector<Case> cases = {
        {"I has a apple", VerdictIncomplete},
        {"I has a apple.", VerdictAccept},
        {"I am fine.", VerdictAccept},
        {"!", VerdictReject},
        {".", VerdictReject},
        {"b.", VerdictReject},
        {"Hi.", VerdictReject},
        {"Hi there.", VerdictAccept},
        {"I will do it;", VerdictIncomplete},
        {"Xyzzy qwerty.", VerdictReject},
        {"I like 中文 a lot.", VerdictReject},
        {"I like カタカナ a lot.", VerdictReject},
        {"12 34 56 is it.", VerdictReject},  // Latin share below 0.6
        {"   ", VerdictReject},
        {"I " + std::string(298, 'a') + ".", VerdictReject},  // 301 bytes
        {"I " + std::string(297, 'a') + ".", VerdictAccept},  // 300 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdictName(Check(c.text, kTyped)), verdictName(c.want))
            << mivra::base::quote(c.text);
    }
    // A ratio of 0 switches the known-word rule off: the sentence refused in the table now passes.
    Limits noKnown = kTyped;
    noKnown.MinKnownRatio = 0;
    EXPECT_EQ(Check("Xyzzy qwerty.", noKnown), VerdictAccept);
    Limits manyWords = kTyped;
    std::string fortyOne;
    // 41 times "it " plus "is." makes 42 words in 126 bytes, so the byte limit plays no part. A
    // limit of 42 accepts it, which shows that the word limit is inclusive.
    for (int i = 0; i < 41; ++i) fortyOne += "it ";
    EXPECT_EQ(Check(fortyOne + "is.", kTyped), VerdictReject);
    manyWords.MaxWords = 42;
    EXPECT_EQ(Check(fortyOne + "is.", manyWords), VerdictAccept);
}

TEST(CheckSelection, NeedsALetterOrHanCharacterWhenTheScriptTestIsOn) {
    Limits lim{
        .MaxWords = 40, .MaxChars = 300, .MinWords = 1, .MinKnownRatio = 0.3, .MinLangRatio = 0.6};
    Limits off = lim;
    // For a selection this ratio is only a switch: above 0 the text needs a Latin letter or Han
    // character, at 0 digits alone will do. Blank text is refused either way.
    off.MinLangRatio = 0;
    struct Case {
        std::string text;
        Limits lim;
        Verdict want;
    };
    const std::vector<Case> cases = {
        {"12345 67890", lim, VerdictReject},
        {"12345 67890", off, VerdictAccept},
        {"这是一个没有空格的中文句子", lim, VerdictAccept},  // one word
        {"Xyzzy qwerty", lim, VerdictAccept},                // known words do not matter
        {"こんにちは", lim, VerdictReject},                  // kana is neither
        {"Café", lim, VerdictAccept},
        {"", lim, VerdictReject},
        {" \u3000 ", off, VerdictReject},
        {std::string(301, 'a'), lim, VerdictReject},
        {"  " + std::string(300, 'a') + "  ", lim, VerdictAccept},  // bytes counted after trimming
        {std::string(150, 'a') + " " + std::string(150, 'b'), lim, VerdictReject},  // 301 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdictName(CheckSelection(c.text, c.lim)), verdictName(c.want))
            << mivra::base::quote(c.text);
    }
}

// White space is left out of the total and é does not count as Latin, so "Café" gives 3 of 4. Text
// with nothing to count gives 0 instead of dividing by zero.
TEST(Ratios, CountScriptsAndKnownWords) {
    EXPECT_DOUBLE_EQ(latinRatio("Café"), 0.75);
    EXPECT_DOUBLE_EQ(latinRatio("  \t"), 0);
    EXPECT_DOUBLE_EQ(latinRatio("ab 12"), 0.5);
    EXPECT_DOUBLE_EQ(latinRatio("a\u00A0b"), 1);  // no-break space is white space
    EXPECT_DOUBLE_EQ(hanRatio("中文ab"), 0.5);
    EXPECT_DOUBLE_EQ(hanRatio("ひらがな"), 0);
    // The common words alone: the rule without a system word list.
    const WordList none;
    EXPECT_DOUBLE_EQ(knownRatio("Xyzzy qwerty.", none), 0);
    EXPECT_DOUBLE_EQ(knownRatio("", none), 0);
    EXPECT_DOUBLE_EQ(knownRatio("\u201CHello,\u201D I said\u2026", none), 1);
    EXPECT_DOUBLE_EQ(knownRatio("(DON'T) --- stop", none),
                     2.0 / 3);                            // "---" empties, still counted
    EXPECT_DOUBLE_EQ(knownRatio("Don\u2019t", none), 0);  // only ASCII apostrophes
    // The Kelvin sign keeps this word from reducing to the lone i that counts as known below.
    EXPECT_DOUBLE_EQ(knownRatio("\u212A\u0130", none), 0);
    EXPECT_DOUBLE_EQ(knownRatio("\u0130", none), 1);  // İ lower-cases to i
    EXPECT_TRUE(HasCJK("a 한국어"));
    EXPECT_TRUE(HasCJK("カ"));
    EXPECT_FALSE(HasCJK("\u3002\uFF01 plain"));  // CJK punctuation is not a script letter
    EXPECT_FALSE(IsLatin("这是中文", 0.6));
    EXPECT_TRUE(IsLatin("Hello", 0.6));
    // A threshold of 0 answers false even for pure Latin text; it does not mean that everything
    // passes.
    EXPECT_FALSE(IsLatin("Hello", 0));
    EXPECT_EQ(wordCount(" one\u00A0two\tthree\u3000four "), 4);
    EXPECT_EQ(wordCount(""), 0);
    EXPECT_TRUE(IsComplete("Done! "));
    // The full-width mark is a boundary for ExtractSentence but does not complete a sentence here.
    EXPECT_FALSE(IsComplete("Done\uFF01"));
    EXPECT_FALSE(IsComplete("   "));
}

// A system word list as Debian ships it: one word a line, names and
// acronyms capitalised, possessives, one-letter entries.
TEST(WordList, KnowsTheListsCommonWordsAndNothingElse) {
    const std::string path = ::testing::TempDir() + "mivra-words.txt";
    {
        // Binary mode writes the "\r\n" entry as it stands. The enclosing block closes the file
        // before load() reads it, so nothing is left in the stdio buffer.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // Of ten lines five survive: the one-letter A and b, the capitalised QWERTY and Paris, and
        // the second "fresh" drop out.
        std::fputs("A\nQWERTY\nParis\nb\nneighbor\nneighbor's\nthree\r\nfresh\ncaf\u00e9\nfresh\n",
                   f);
        std::fclose(f);
    }
    // The first path does not exist, which shows that load() passes over it and goes on to the
    // next.
    const WordList words = WordList::load({"/nonexistent/mivra-words", path.c_str()});
    EXPECT_EQ(words.size(), 5u);  // neighbor, neighbor's, three, fresh, café
    for (const char* w : {"neighbor", "neighbor's", "three", "fresh", "caf\u00e9"})
        EXPECT_TRUE(words.contains(w)) << w;
    // Capitalised entries are skipped, not lower-cased, so "qwerty" and "paris" stay unknown.
    // "fres" and "freshly" show that whole words are matched.
    for (const char* w : {"qwerty", "paris", "b", "a", "neighbors", "", "fres", "freshly"})
        EXPECT_FALSE(words.contains(w)) << w;

    // The sentences the common words alone left unchecked pass with the
    // list; gibberish and a name do not count.
    EXPECT_LT(knownRatio("Our neighbor described three fresh cakes.", WordList{}), 0.3);
    // The text is lower-cased and stripped of brackets before the lookup: Neighbor's, three, FRESH
    // and café are known, Xyzzy, qwerty and Paris are not.
    EXPECT_DOUBLE_EQ(knownRatio("Neighbor's three FRESH caf\u00e9 (Xyzzy) qwerty Paris.", words),
                     4.0 / 7);
    EXPECT_DOUBLE_EQ(knownRatio("Xyzzy qwerty.", words), 0);

    // No list at all: the common-word rule as it was.
    EXPECT_EQ(WordList::load({"/nonexistent/mivra-words"}).size(), 0u);
    std::remove(path.c_str());
}

// With the system's lists (wamerican / wbritish, scripts/deps.sh), plain
// English is typed English; gibberish is still refused.
TEST(WordList, SystemListsLetPlainEnglishThrough) {
    if (systemWords().size() == 0) GTEST_SKIP() << "no word list in /usr/share/dict";
    EXPECT_GT(systemWords().size(), 50000u);
    for (const char* s : {"Our neighbor described three fresh cakes after lunch.",
                          "Our client painted three fresh cakes last summer.",
                          "My neighbour's colour scheme looked wonderful."})
        EXPECT_EQ(verdictName(Check(s, kTyped)), "accept") << s;
    EXPECT_EQ(verdictName(Check("Xyzzy qwerty.", kTyped)), "reject");
    EXPECT_EQ(verdictName(Check("Zorblat vexnir quomp drazzle.", kTyped)), "reject");
}

TEST(KnownWords, HoldsTheFullListInLowerCase) {
    // The exact count catches an entry lost or added by accident; a deliberate change to the list
    // has to change it too. Lookup is case-sensitive, so callers must lower-case first.
    EXPECT_EQ(knownWords().size(), 779u);
    for (std::string_view w : {"a", "yourselves", "aren't", "why's", "held"}) {
        EXPECT_TRUE(knownWords().contains(w)) << w;
    }
    EXPECT_FALSE(knownWords().contains("Hello"));
}

TEST(Hash, FingerprintsTheTrimmedSentence) {
    // The fingerprint is the first 16 hex digits of the SHA-256 of the trimmed text. Spaces inside
    // the sentence still count.
    EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(Hash(" abc\n"), "ba7816bf8f01cfea");
    EXPECT_NE(Hash("I go."), Hash("I  go."));
    EXPECT_EQ(Hash(""), "e3b0c44298fc1c14");
}

TEST(Langdet, AnyByteSequenceIsSafe) {
    // Ill-formed UTF-8 of every kind, truncated at every length.
    const std::string nasty = "\xC0\xAF\xE0\x80\xBF\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98\xFF";
    for (std::size_t n = 0; n <= nasty.size(); ++n) {
        std::string s = nasty.substr(0, n);
        EXPECT_EQ(ExtractSentence(s), reference::ExtractSentence(s));
        EXPECT_EQ(Check(s, kTyped), VerdictReject);
        EXPECT_FALSE(HasCJK(s));
        // Ill-formed bytes are not taken for white space, so a non-empty prefix is one word.
        EXPECT_EQ(wordCount(s), n == 0 ? 0 : 1);
        EXPECT_EQ(Hash(s).size(), 16u);
    }
}
