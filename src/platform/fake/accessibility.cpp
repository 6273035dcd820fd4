/*
 * Simulates other applications' UI elements in memory. Elements are thin handles over shared
 * nodes: the node holds the text, the selection, the switches that make calls fail or misreport,
 * and the counters of reads and writes. A change made through one handle is therefore seen by
 * every other handle to that node. Focus lookups and parent steps make new handles, which share
 * one count of live elements.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/utf.hpp"
#include "platform/fake/desktop.hpp"

namespace mivra::platform::fake {

namespace {

std::string defaultRawRole(Role role) {
    switch (role) {
        case Role::None:
            return "";
        case Role::Other:
            return "AXGroup";
        case Role::TextField:
            return "AXTextField";
        case Role::TextArea:
            return "AXTextArea";
        case Role::SecureTextField:
            return "AXSecureTextField";
        case Role::WebArea:
            return "AXWebArea";
        case Role::Application:
            return "AXApplication";
        case Role::Canvas:
            return "AXCanvas";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "";
}

// Where `range` lands when its numbers are read as code points: each
// character above U+FFFF before it shifts it one unit further.
TextRange asCodePoints(std::string_view value, TextRange range) {
    // Walks the text once, counting both measures side by side. In "😀ab" the range {1, 1} becomes
    // {2, 1}: the emoji is one point but two units, so "a" starts at unit 2.
    std::int64_t units = 0, points = 0;
    std::size_t i = 0;
    std::int64_t start = -1;
    while (i < value.size()) {
        if (points == range.location) start = units;
        if (points == range.location + range.length) break;
        base::Decoded d = base::decodeAt(value, i);
        units += d.cp > 0xFFFF ? 2 : 1;
        i += static_cast<std::size_t>(d.length);
        ++points;
    }
    // A start at or past the end of the text is never met in the loop; the range then collapses to
    // an empty one at the end.
    if (start < 0) start = units;
    return TextRange{start, units - start};
}

// One handle to a node. It keeps the node alive through shared ownership, and once the node is
// marked gone, reads come back empty and writes return false.
class FakeElement final : public Element {
  public:
    FakeElement(NodePtr node, std::shared_ptr<int> live)
        : node_(std::move(node)), live_(std::move(live)) {
        // Paired with the decrement in the destructor, so the shared number tells how many handles
        // exist at the moment.
        ++*live_;
    }
    ~FakeElement() override { --*live_; }

    Role role() const override { return gone() ? Role::None : node_->role; }
    Role subrole() const override { return gone() ? Role::None : node_->subrole; }
    std::string rawRole() const override {
        if (gone()) return "";
        return node_->rawRole.empty() ? defaultRawRole(node_->role) : node_->rawRole;
    }
    std::optional<std::string> value() const override {
        if (gone()) return std::nullopt;
        // Counted even when the node has no value, but not once the node is gone. selectedText
        // adds to the same counter.
        ++node_->textReads;
        return node_->value;
    }
    std::optional<std::string> selectedText() const override {
        if (gone()) return std::nullopt;
        ++node_->textReads;
        return node_->selectedText();
    }
    std::optional<std::string> title() const override {
        if (gone()) return std::nullopt;
        ++node_->titleReads;
        return node_->title;
    }
    std::optional<TextRange> selectedRange() const override {
        return gone() ? std::nullopt : node_->selectedRange;
    }
    std::optional<Rect> frame() const override { return gone() ? std::nullopt : node_->frame; }
    std::optional<Rect> textBounds(TextRange range) const override {
        return gone() ? std::nullopt : node_->textBounds(range);
    }

    std::string identity() const override {
        // The node's address serves as its name: two handles to one node agree, and it stays the
        // same while the node lives.
        return gone() ? "" : std::to_string(reinterpret_cast<std::uintptr_t>(node_.get()));
    }
    std::unique_ptr<Element> parent() const override {
        if (gone() || !node_->parent) return nullptr;
        // The new handle gets the same counter, so elements reached by walking up are counted too.
        return std::make_unique<FakeElement>(node_->parent, live_);
    }
    std::string applicationKey() const override {
        if (gone() || !node_->keyedApplication) return {};
        // The address of the topmost node is the key, so all nodes under one root that have a key
        // share it.
        const Node* top = node_.get();
        while (top->parent) top = top->parent.get();
        return std::to_string(reinterpret_cast<std::uintptr_t>(top));
    }
    bool setValue(std::string_view text) override {
        if (gone() || node_->refusesWrites || !node_->value) return false;
        // Acknowledges the write without carrying it out: value, selection and counters stay as
        // they were, and only reading the value back shows it.
        if (node_->ignoresWrites) return true;
        node_->value = std::string(text);
        // Like most editors, a replaced value leaves the caret at its end.
        node_->selectedRange = TextRange{base::utf16Len(text), 0};
        // An override takes precedence in Node::selectedText, so one left here would go on
        // reporting text from before the write.
        node_->selectedTextOverride.reset();
        ++node_->valueWrites;
        return true;
    }
    bool replaceRange(TextRange range, std::string_view text) override {
        if (gone() || node_->refusesRangeEdits || !node_->value) return false;
        if (node_->ignoresWrites) return true;
        const std::string& value = *node_->value;
        // Converted before the checks below, so these judge the range that will really be edited.
        if (node_->rangeInCodePoints) range = asCodePoints(value, range);
        if (range.location < 0 || range.length < 0) return false;
        auto from = base::utf16ToByte(value, static_cast<int>(range.location));
        auto to = base::utf16ToByte(value, static_cast<int>(range.location + range.length));
        // Nothing has been changed yet at this point, so a range that cannot be mapped to bytes
        // leaves the node intact.
        if (!from || !to) return false;
        std::string next = value.substr(0, static_cast<std::size_t>(*from));
        // With dropsInsertions the old text is still removed but the new text is left out, and the
        // call reports success all the same.
        if (!node_->dropsInsertions) next += text;
        next += value.substr(static_cast<std::size_t>(*to));
        node_->value = std::move(next);
        node_->selectedRange = TextRange{range.location + base::utf16Len(text), 0};
        node_->selectedTextOverride.reset();
        ++node_->rangeEdits;
        return true;
    }
    bool setSelectedRange(TextRange range) override {
        if (gone() || node_->refusesSelection || !node_->value) return false;
        const std::int64_t units = base::utf16Len(*node_->value);
        // An end equal to the length is allowed; it is how the caret is placed after the last
        // character.
        if (range.location < 0 || range.length < 0 || range.location + range.length > units) {
            return false;
        }
        node_->selectedRange = range;
        node_->selectedTextOverride.reset();
        ++node_->rangeWrites;
        return true;
    }

  private:
    bool gone() const { return node_->gone; }
    NodePtr node_;
    std::shared_ptr<int> live_;
};

}  // namespace

std::optional<std::string> Node::selectedText() const {
    // The override answers first, even when the node has no value or no selection.
    if (selectedTextOverride) return selectedTextOverride;
    if (!value || !selectedRange) return std::nullopt;
    auto slice = base::utf16Slice(*value, static_cast<int>(selectedRange->location),
                                  static_cast<int>(selectedRange->length));
    return slice;
}

// Changes the text from the application's side, so the refusal switches are not consulted and no
// write is counted. With "hello", selection {1, 3} and text "a", the value becomes "hao" and the
// caret stands at 2.
bool Node::typeOverSelection(std::string_view text) {
    if (!value || gone) return false;
    // Without a reported selection the text is appended at the end.
    TextRange sel = selectedRange.value_or(TextRange{base::utf16Len(*value), 0});
    auto from = base::utf16ToByte(*value, static_cast<int>(sel.location));
    auto to = base::utf16ToByte(*value, static_cast<int>(sel.location + sel.length));
    if (!from || !to) return false;
    std::string next = value->substr(0, static_cast<std::size_t>(*from));
    next += text;
    next += value->substr(static_cast<std::size_t>(*to));
    value = std::move(next);
    selectedRange = TextRange{sel.location + base::utf16Len(text), 0};
    selectedTextOverride.reset();
    return true;
}

std::optional<Rect> Node::textBounds(TextRange range) const {
    // Returned for whatever range is asked, before any check of it.
    if (boundsOverride) return boundsOverride;
    if (!grid || !value || grid->columns <= 0) return std::nullopt;
    const std::int64_t units = base::utf16Len(*value);
    if (range.location < 0 || range.length < 0 || range.location + range.length > units) {
        return std::nullopt;
    }
    // Each UTF-16 unit takes one cell, filled row by row; a newline is a cell like any other. Both
    // ends are inclusive, so with 10 columns {0, 10} ends at cell 9 and stays on row 0.
    std::int64_t first = range.location;
    std::int64_t last = range.location + range.length - 1;
    // A caret takes the cell of the character before it: offset 5 gives cell 4. Offset 0 has none
    // before it and gives cell 0, also in an empty value.
    if (range.length == 0) first = last = std::max<std::int64_t>(range.location - 1, 0);
    const TextGrid& g = *grid;
    const std::int64_t row0 = first / g.columns, row1 = last / g.columns;
    const double y = g.origin.y + double(row0) * g.lineHeight;
    const double h = double(row1 - row0 + 1) * g.lineHeight;
    // A range over several rows gets the full width of the grid. With 10 columns, {8, 4} covers
    // cells 8 to 11 and so both whole rows 0 and 1.
    if (row0 != row1) return Rect{g.origin.x, y, double(g.columns) * g.cellWidth, h};
    const double x = g.origin.x + double(first % g.columns) * g.cellWidth;
    return Rect{x, y, double(last - first + 1) * g.cellWidth, h};
}

bool FakeAccessibility::isTrusted(bool prompt) {
    if (prompt && !trusted) {
        ++promptCount;
        if (grantOnPrompt) trusted = true;
        // The call that prompts answers false even if it has just granted the permission; the next
        // call sees it.
        return false;
    }
    return trusted;
}

std::unique_ptr<Element> FakeAccessibility::focusedElement() {
    // Counted before the checks, so lookups that find nothing count as well.
    ++focusLookups;
    if (!trusted || !focused_ || focused_->gone) return nullptr;
    return std::make_unique<FakeElement>(focused_, live_);
}

std::optional<Point> FakeAccessibility::pointerPosition() { return pointer; }

// The node is not kept here: it lives as long as the returned pointer, a handle or a child holds
// it. Children own their parents, not the other way round.
NodePtr FakeAccessibility::add(Role role, NodePtr parent) {
    auto out = std::make_shared<Node>();
    out->role = role;
    out->parent = std::move(parent);
    return out;
}

}  // namespace mivra::platform::fake
