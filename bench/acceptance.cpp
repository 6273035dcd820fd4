// How often the typed trigger lets a sentence through: ordinary English
// sentences (bench/data/plain_english.txt, one a line) and as many made-up
// ones of random letters, under the default typed limits, counting a word
// as known by the common-word list alone (the rule without a system word
// list) and with the system's word lists.
// Usage: mivra_acceptance [SENTENCE-FILE]
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "langdet/langdet.hpp"

using namespace mivra::langdet;

namespace {

const Limits kTyped{
    .MaxWords = 40, .MaxChars = 300, .MinWords = 2, .MinKnownRatio = 0.3, .MinLangRatio = 0.6};

bool accepted(const std::string& s, const WordList& words) {
    Limits others = kTyped;
    others.MinKnownRatio = 0;
    // The known-word share is the one test the word list changes; the rest
    // are the trigger's own.
    return Check(s, others) == VerdictAccept && knownRatio(s, words) >= kTyped.MinKnownRatio;
}

std::vector<std::string> gibberish(std::size_t n) {
    std::mt19937 rng(26);
    std::uniform_int_distribution<int> letter('a', 'z'), length(3, 9), count(4, 10);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string s;
        for (int w = count(rng); w > 0; --w) {
            if (!s.empty()) s += ' ';
            for (int k = length(rng); k > 0; --k) s += char(letter(rng));
        }
        s[0] = char(s[0] - 'a' + 'A');
        out.push_back(s + '.');
    }
    return out;
}

void report(const char* what, const std::vector<std::string>& sentences) {
    const WordList none;
    int before = 0, after = 0;
    for (const std::string& s : sentences) {
        before += accepted(s, none);
        after += accepted(s, systemWords());
    }
    const double n = double(sentences.size());
    std::printf("%-10s %5zu sentences  common words only: %5.1f %%  with the word list: %5.1f %%\n",
                what, sentences.size(), 100 * before / n, 100 * after / n);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : MIVRA_PLAIN_ENGLISH;
    std::ifstream in(path);
    std::vector<std::string> plain;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) plain.push_back(line);
    if (plain.empty()) {
        std::fprintf(stderr, "no sentences in %s\n", path.c_str());
        return 1;
    }
    std::printf("system word list: %zu words\n", systemWords().size());
    report("English", plain);
    report("gibberish", gibberish(plain.size()));
    return 0;
}
