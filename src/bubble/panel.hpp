#pragma once
// Showing the bubble panel: fills both labels, sizes the panel around them
// and places it beside the focused element. The backend measures and draws;
// the numbers are decided here.
#include <span>
#include <string_view>

#include "bubble/diff.hpp"
#include "bubble/geometry.hpp"
#include "platform/bubble_panel.hpp"

namespace mivra::bubble {

// The tallest panel a screen of frame `screen` takes, margins kept.
double tallestPanel(const Frame& screen);

// `anchor` is what the bubble goes beside (placeBeside). Returns the
// measurements the button layout needs. An empty `lower` hides the lower
// label. Spans that do not fit `upper` are dropped and reported on standard
// error. Texts too tall for the work area of the monitor the panel goes on
// are shown cut, ending in an ellipsis, so that the panel stays within
// tallestPanel of that area and its buttons on screen; the caller keeps the
// whole texts for Apply and Copy. A row without its button (`upperButton`,
// `lowerButton`) lets its text take that room.
PanelMetrics showPanel(platform::BubblePanel& panel, std::string_view upper, std::string_view lower,
                       bool green, std::span<const Span> spans, const Anchor& anchor,
                       bool upperButton = true, bool lowerButton = true);

}  // namespace mivra::bubble
