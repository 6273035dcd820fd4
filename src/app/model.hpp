#pragma once
// The records that travel between the triggers, the request workers and the
// main loop, and the main loop's record of what the bubble shows.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ax/ax.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "llm/completer.hpp"

namespace mivra::app {

// Where a request came from; recorded, never decided on.
enum triggerMode : int { modeTyped = 0, modeSelection = 1, modeClipboard = 2 };

enum tabStateValue : int { tabIdle = 0, tabLoading = 1, tabReady = 2 };

inline constexpr int tabCorrect = 1;
inline constexpr int tabAnalyze = 2;
inline constexpr const char* kTabCorrectKey = "correct";
inline constexpr const char* kTabAnalyzeKey = "analyze";

// The key of a tab number ("correct" for 1, "analyze" for 2).
inline std::string tabKey(int tab) {
    return tab == tabAnalyze ? kTabAnalyzeKey : kTabCorrectKey;
}

// One request and, once a worker filled it, its result.
struct correction {
    std::string original;
    std::string corrected;
    std::string chinese;
    std::string app;
    ax::Rect rect;
    // Where the text sits in a tall element, for placing the bubble beside
    // it rather than beside the whole field; all 0 when unknown.
    ax::Rect textRect;
    triggerMode mode = modeTyped;
    ax::Range selRange;
    bool web = false;
    bool clipboard = false;
    std::string lang;  // "" English, "zh" Chinese
    // Where the text came from: Apply writes there or nowhere.
    ax::Source source;
    std::map<std::string, std::string> tabCache;
    std::map<std::string, int> tabState;
    bool uncorrected = false;
    std::optional<base::Error> err;
};

enum actionKind : int { actionAnalyze = 0 };

struct llmAction {
    actionKind kind = actionAnalyze;
    std::string text;  // sent; on return the result
    std::string src;   // original of the correction it belongs to
    std::optional<base::Error> err;
};

// What the bubble shows: the current correction plus the presentation state.
struct bubbleState : correction {
    std::string en;
    std::string zh;
    int tab = tabCorrect;
    std::string pendingTab;
    base::Instant pendingSince{};
    std::optional<base::Instant> hideAt;
};

struct loginResult {
    std::string email;
    std::string access;
    std::string refresh;
    std::int64_t balance = 0;
    std::optional<base::Error> err;
};

// The current model back-end, replaced as a whole; workers load it once per
// request so a running request finishes on the back-end it started with.
class CompleterSlot {
public:
    std::shared_ptr<llm::Completer> load() const { return p_.load(); }
    void store(std::shared_ptr<llm::Completer> c) { p_.store(std::move(c)); }

private:
    std::atomic<std::shared_ptr<llm::Completer>> p_;
};

}  // namespace mivra::app
