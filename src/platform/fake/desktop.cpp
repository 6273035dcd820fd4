/*
 * Wires the fake services of one desktop together and builds a ready-made focused text field for
 * tests.
 */
#include "platform/fake/desktop.hpp"
#include "base/utf.hpp"

namespace mivra::platform::fake {

Desktop::Desktop(ActionSink& sink) : sink_(sink), widgets_(*this), bubble_(*this), shell_(*this) {}

Desktop::~Desktop() = default;

NodePtr Desktop::focusTextField(std::string_view value, std::string_view app) {
    auto application = ax_.add(Role::Application);
    application->title = std::string(app);
    auto window = ax_.add(Role::Other, application);
    window->rawRole = "AXWindow";
    auto node = ax_.add(Role::TextField, window);
    node->value = std::string(value);
    // The offset counts UTF-16 units, not bytes, so "é" puts the caret at 1 although it takes two
    // bytes.
    node->selectedRange = TextRange{base::utf16Len(value), 0};
    node->frame = Rect{200, 300, 400, 24};
    ax_.focus(node);
    return node;
}

}  // namespace mivra::platform::fake
