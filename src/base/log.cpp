#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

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

}  // namespace

std::string logPrefix(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void print(std::string_view text) {
    emit(text);
}

void logLine(std::string_view text) {
    std::string line = logPrefix(std::time(nullptr));
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    emit(line);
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
