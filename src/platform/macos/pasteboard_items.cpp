/*
 * Flattens a pasteboard's items into one list of clipboard forms and groups such a list back. The
 * item number stamped on each form is the only link between the two shapes, so forms of one item
 * need not be adjacent when they are regrouped.
 */
#include "platform/macos/pasteboard_items.hpp"

#include <algorithm>

namespace mivra::platform::macos {

std::vector<ClipboardTarget> targetsFromItems(const std::vector<PasteboardItemRecord>& items) {
    std::vector<ClipboardTarget> out;
    int number = 0;
    for (const PasteboardItemRecord& item : items) {
        if (item.forms.empty()) continue;
        for (const auto& [type, data] : item.forms) {
            ClipboardTarget t;
            t.name = type;
            t.data = data;
            t.item = number;
            out.push_back(std::move(t));
        }
        // Moves on only after an item that gave forms, so numbers have no gaps: items with 2, 0
        // and 1 forms yield 0, 0, 1.
        ++number;
    }
    return out;
}

std::vector<PasteboardItemRecord> itemsFromTargets(const std::vector<ClipboardTarget>& targets) {
    // Runs parallel to items: a position found here indexes there. Numbers 7, 3, 7 give two items,
    // the first holding both 7s.
    std::vector<int> numbers;
    std::vector<PasteboardItemRecord> items;
    for (const ClipboardTarget& t : targets) {
        auto at = std::find(numbers.begin(), numbers.end(), t.item);
        if (at == numbers.end()) {
            numbers.push_back(t.item);
            items.emplace_back();
            // The push_back may have moved the storage, so the iterator is taken afresh.
            at = numbers.end() - 1;
        }
        auto& forms = items[static_cast<std::size_t>(at - numbers.begin())].forms;
        const bool seen = std::any_of(forms.begin(), forms.end(),
                                      [&](const auto& form) { return form.first == t.name; });
        if (!seen) forms.emplace_back(t.name, t.data);
    }
    return items;
}

}  // namespace mivra::platform::macos
