#pragma once
// Diagnostics. Everything goes to standard output as whole lines (start-up
// points stdout and stderr at the log file); logger lines carry the local
// "YYYY/MM/DD HH:MM:SS " prefix, plain prints do not. Safe from any thread.
#include <fmt/format.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace mivra::base {

// Each call writes one entry, and an entry is one line: control characters
// inside `text` (a line feed too, but for a final one) are written as
// escapes such as \n, \x1b or \u0085, ill-formed bytes as \xHH. Several
// lines are several calls.

// Writes `text`.
void print(std::string_view text);

// Writes the time prefix, `text`, and a line feed unless `text` ends in one.
void logLine(std::string_view text);

// Writes each line of `text` (LF or CR LF ended) as an entry of its own, for
// text meant to span lines such as a help screen.
void printLines(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Entries that start with "[dbg]" are for developers: written only while
// debug output is on. It is on until the program's start-up decides
// (--verbose or MIVRA_DEBUG); the library's own tests see everything.
void setDebugOutput(bool on);
bool debugOutput();

// The prefix for a given moment, exposed for tests.
std::string logPrefix(std::time_t t);

// The log holds the user's own sentences: readable by the user only, and
// kept to a few megabytes. When it would grow past kLogMaxBytes it is renamed
// to "<path>.1" (replacing the previous one) and a new file is started.
inline constexpr std::size_t kLogMaxBytes = 4u << 20;

// Opens `path` for appending (mode 0600, also for a file an older version
// made 0644) and points stdout, stderr and the logger at it. On failure
// nothing changes and false is returned. `maxBytes` is for tests.
bool redirectLogToFile(const std::string& path, std::size_t maxBytes = kLogMaxBytes);

// While alive, every print and log line is appended to text() instead of
// reaching the descriptor. Tests use it to check exact output.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() const;
    void clear();
    // True when some captured line contains `needle`.
    bool contains(std::string_view needle) const;
};

}  // namespace mivra::base
