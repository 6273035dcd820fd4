#pragma once
// Pieces shared by the tests that run the real agent binary on a private
// desktop: the loopback demo provider, the agent with a throw-away home and
// configuration, the bubble's layout line (to click its buttons), xdotool
// helpers and screenshots.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/process.hpp"

namespace mivra::testing {

std::string readFile(const std::filesystem::path& p);
// Runs a shell command and returns its standard output (nullopt on failure).
std::optional<std::string> capture(const std::string& command);
std::string shellQuote(const std::string& s);
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct WindowBox {
    int x = 0, y = 0, width = 0, height = 0;
};
// The first visible window whose name matches `pattern` (a regex for xdotool).
std::optional<std::string> findWindow(const std::string& pattern);
std::optional<WindowBox> geometry(const std::string& window);
void clickAt(int x, int y);
// The whole screen into artifacts/NAME beside the test binary.
void screenshot(const std::string& name);

// What the bubble reported of itself in its last "[dbg] bubble" line.
struct BubbleLayout {
    int x = 0, y = 0, width = 0, height = 0;
    double upperWidth = 0, upperHeight = 0, lowerWidth = 0, lowerHeight = 0;
};
std::optional<BubbleLayout> lastBubbleLayout(const std::string& log);
// Centre of the upper row's action button (Apply), screen coordinates.
std::pair<int, int> applyRow0(const BubbleLayout& b);
// Centre of the Analyze tab.
std::pair<int, int> analyzeTab(const BubbleLayout& b);

// scripts/demo_provider.py on a free loopback port, logging every request.
class DemoProvider {
  public:
    bool start(const std::filesystem::path& requestLog, std::string& error);
    void stop() { proc_.stop(); }
    const std::string& url() const { return url_; }
    // The texts of the chat requests logged so far (kind "both" or "analyze").
    std::vector<std::string> requests(const std::string& kind = "both") const;
    std::string rawLog() const { return readFile(log_); }
    // Forgets the requests logged so far.
    void clearLog() const;

  private:
    Process proc_;
    std::filesystem::path log_;
    std::string url_;
};

struct AgentOptions {
    bool typed = true;
    bool selection = false;
    bool clipboard = false;
    int typedDebounceMs = 0;  // 0: the program's default
    int selectDebounceMs = 500;
    // The fixed-interval reader (MIVRA_READ=poll) instead of reading on
    // reported changes.
    bool pollReading = false;
};

// The agent binary with its own HOME and XDG folders under `dir`, so the
// user's files are never touched.
class AgentRun {
  public:
    AgentRun() = default;
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;
    ~AgentRun() { stop(); }

    // Writes the configuration, starts the binary and waits for its start-up
    // line. Returns false with a reason.
    bool start(const std::filesystem::path& dir, const std::string& providerURL,
               const AgentOptions& o, std::string& error);
    void stop() { proc_.stop(); }
    Process& process() { return proc_; }

    std::filesystem::path configPath() const { return dir_ / "home" / ".mivra-grammar" / "config.json"; }
    std::filesystem::path logPath() const {
        return dir_ / "state" / "mivra-grammar" / "MivraGrammar.log";
    }
    std::string log() const { return readFile(logPath()); }

    // The binary run once more with `args` and the same home and folders,
    // to its end (a minute at most).
    struct Finished {
        int status = -1;  // -1: killed by a signal; 124: did not end in time
        std::string out, err;
    };
    Finished runAgain(const std::vector<std::string>& args) const;

    // Waits for a bubble showing `upper` and returns its last layout line.
    std::optional<BubbleLayout> waitForBubble(const std::string& upper,
                                              std::chrono::milliseconds limit =
                                                  std::chrono::seconds(20)) const;

  private:
    std::vector<std::string> environment() const;

    Process proc_;
    std::filesystem::path dir_;
};

}  // namespace mivra::testing
