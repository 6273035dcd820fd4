#pragma once
// A macOS pasteboard holds several items (one per copied file, say), each
// with its own types. Saved as one flat list of clipboard forms, each form
// carries its item's number; these helpers turn one shape into the other so
// that a restore gives every item back on its own, never one item holding
// the union of everybody's types.
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace mivra::platform::macos {

// One pasteboard item: its types in the item's own order, each with its data.
struct PasteboardItemRecord {
    std::vector<std::pair<std::string, std::string>> forms;
    bool operator==(const PasteboardItemRecord&) const = default;
};

// Items with no form are left out: there is nothing to write back for them.
std::vector<ClipboardTarget> targetsFromItems(const std::vector<PasteboardItemRecord>& items);

// The items in the order their numbers first appear; a type repeated within
// one item keeps its first data.
std::vector<PasteboardItemRecord> itemsFromTargets(const std::vector<ClipboardTarget>& targets);

}  // namespace mivra::platform::macos
