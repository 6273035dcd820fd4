#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/utf.hpp"

namespace mivra::base {
namespace {

std::mutex& outMutex() {
    static std::mutex mu;
    return mu;
}

// Guarded by outMutex().
std::string* captureBuffer = nullptr;
std::string logPath;  // empty: output is not our log file
std::size_t logMaxBytes = kLogMaxBytes;
std::atomic<bool> debugOn{true};

bool dropped(std::string_view text) {
    return text.starts_with("[dbg]") && !debugOn.load(std::memory_order_relaxed);
}

int openLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file made by an older version, or under another umask.
    if (fd >= 0) ::fchmod(fd, 0600);
    return fd;
}

// Called with outMutex() held, before `incoming` bytes are written. Other
// libraries write to stderr too, so the file's own size is what counts.
void rotateIfFull(std::size_t incoming) {
    if (logPath.empty()) return;
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    if (static_cast<std::size_t>(st.st_size) + incoming <= logMaxBytes || st.st_size == 0) return;
    const std::string previous = logPath + ".1";
    if (::rename(logPath.c_str(), previous.c_str()) != 0) return;
    int fd = openLog(logPath);
    if (fd < 0) return;  // keep writing to the renamed file
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void emit(std::string_view text) {
    std::lock_guard lock(outMutex());
    if (captureBuffer) {
        captureBuffer->append(text);
        return;
    }
    rotateIfFull(text.size());
    writeAll(STDOUT_FILENO, text);
}

void appendHex(std::string& out, unsigned v, int digits) {
    static const char* hex = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

// Entries carry text from other applications' fields and from the model. A
// line feed inside one would start a line that looks like the program's
// own, an escape sequence would drive the terminal showing the log: every
// control character (and every ill-formed byte, which some terminals take
// for C1) is written as an escape. The entry's final line feed is its own.
std::string oneLine(std::string_view text) {
    std::string_view body = text;
    const bool terminated = body.ends_with('\n');
    if (terminated) body.remove_suffix(1);
    // Plain ASCII, the common case, needs no decoding.
    bool plain = true;
    for (char c : body) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);

    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < body.size();) {
        const Decoded d = decodeAt(body, i);
        const auto len = static_cast<std::size_t>(d.length);
        if (!d.valid) {
            for (std::size_t k = 0; k < len; ++k) {
                out += "\\x";
                appendHex(out, static_cast<unsigned char>(body[i + k]), 2);
            }
        } else if (d.cp == U'\n') {
            out += "\\n";
        } else if (d.cp == U'\r') {
            out += "\\r";
        } else if (d.cp == U'\t') {
            out += "\\t";
        } else if (d.cp < 0x20 || d.cp == 0x7F) {
            out += "\\x";
            appendHex(out, d.cp, 2);
        } else if (d.cp >= 0x80 && d.cp <= 0x9F) {
            out += "\\u";
            appendHex(out, d.cp, 4);
        } else {
            out.append(body.substr(i, len));
        }
        i += len;
    }
    if (terminated) out.push_back('\n');
    return out;
}

}  // namespace

std::string logPrefix(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void setDebugOutput(bool on) { debugOn.store(on, std::memory_order_relaxed); }

bool debugOutput() { return debugOn.load(std::memory_order_relaxed); }

void print(std::string_view text) {
    if (dropped(text)) return;
    emit(oneLine(text));
}

void logLine(std::string_view text) {
    if (dropped(text)) return;
    std::string line = logPrefix(std::time(nullptr));
    line.append(oneLine(text));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    emit(line);
}

void printLines(std::string_view text) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        std::string entry(line);
        if (nl != std::string_view::npos) entry.push_back('\n');
        print(entry);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
}

bool redirectLogToFile(const std::string& path, std::size_t maxBytes) {
    int fd = openLog(path);
    if (fd < 0) return false;
    std::lock_guard lock(outMutex());
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    logPath = path;
    logMaxBytes = maxBytes;
    return true;
}

OutputCapture::OutputCapture() {
    std::lock_guard lock(outMutex());
    delete captureBuffer;
    captureBuffer = new std::string;
}

OutputCapture::~OutputCapture() {
    std::lock_guard lock(outMutex());
    delete captureBuffer;
    captureBuffer = nullptr;
}

std::string OutputCapture::text() const {
    std::lock_guard lock(outMutex());
    return captureBuffer ? *captureBuffer : std::string();
}

void OutputCapture::clear() {
    std::lock_guard lock(outMutex());
    if (captureBuffer) captureBuffer->clear();
}

bool OutputCapture::contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
}

}  // namespace mivra::base
