#pragma once
// The request workers and the pure rules of presenting their results.
#include <string>
#include <vector>

#include "app/model.hpp"
#include "base/bounded_queue.hpp"
#include "base/context.hpp"
#include "bubble/diff.hpp"

namespace mivra::app {

using ResultQueue = base::BoundedQueue<correction>;
using ActionQueue = base::BoundedQueue<llmAction>;

// Every model call gets this long.
inline constexpr auto kModelDeadline = std::chrono::seconds(20);

// Runs until `requests` is closed or `root` ends. Superseded requests vanish.
void llmWorker(const CompleterSlot& slot, base::BoundedQueue<correction>& requests,
               ResultQueue& results, const base::Context& root);
void llmActionWorker(const CompleterSlot& slot, ActionQueue& requests, ActionQueue& results,
                     const base::Context& root);

// The bubble text for a failed request.
std::string llmErrText(const base::Error& err);

struct TabOpts {
    int mask = 3;
    std::string label;
};
TabOpts tabOptsFor(const bubbleState& st, int tab);

// Spans of the corrected text that differ from what was sent, only while the
// Correct tab shows the corrected text of a changed result.
std::vector<bubble::Span> correctDiffs(const bubbleState& st);

// The account pane's text for a failed sign-in.
std::string loginErrText(const base::Error& err);

}  // namespace mivra::app
