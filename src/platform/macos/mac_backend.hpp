#pragma once
// The macOS services, each made by its own Objective-C++ file and owned
// together by the backend (native_backend.mm).
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/action_sink.hpp"
#include "platform/bubble_panel.hpp"
#include "platform/shell.hpp"
#include "platform/widgets.hpp"

namespace mivra::platform::macos {

std::unique_ptr<Accessibility> makeAccessibility();
std::unique_ptr<Shell> makeShell(ActionSink& sink);
std::unique_ptr<Widgets> makeWidgets(ActionSink& sink);
std::unique_ptr<BubblePanel> makeBubblePanel();

}  // namespace mivra::platform::macos
