#pragma once
// Diagnostics. Everything goes to standard output as whole lines (start-up
// points stdout and stderr at the log file); logger lines carry the local
// "YYYY/MM/DD HH:MM:SS " prefix, plain prints do not. Safe from any thread.
#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace mivra::base {

// Writes `text` as it is.
void print(std::string_view text);

// Writes the time prefix, `text`, and a line feed unless `text` ends in one.
void logLine(std::string_view text);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    print(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for a given moment, exposed for tests.
std::string logPrefix(std::time_t t);

// Opens `path` for appending (created 0644) and points stdout, stderr and the
// logger at it. On failure nothing changes and false is returned.
bool redirectLogToFile(const std::string& path);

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
