#pragma once
// `mivra-grammar --try TEXT [--analyze]`: one request with the user's
// configuration, answered on the terminal, so that a provider and its key can
// be checked without the desktop.
#include <chrono>
#include <istream>
#include <string>
#include <vector>

namespace mivra::app {

// The disclaimer the user accepts once before the first request.
extern const char* const kDisclaimerTitle;
extern const char* const kDisclaimerMessage;

struct TryOptions {
    std::string text;
    bool analyze = false;
    // Where the disclaimer answer is read from, and whether that is a
    // terminal someone can answer on.
    std::istream* input = nullptr;
    bool interactive = false;
    std::chrono::milliseconds deadline{20000};
};

// Exit status: 0 on success (and when the disclaimer is declined), 1 when the
// configuration cannot be loaded or the model request fails, 2 when the
// disclaimer still needs an answer and nobody can give it.
int runTry(const TryOptions& opts);

// True when the command line asks for --try, so that start-up leaves the
// console where it is instead of sending it to the log file.
bool wantsTry(const std::vector<std::string>& args);

}  // namespace mivra::app
