/*
 * Keeps the bubble's panel, buttons and opacity in step with what the caller asks for. Show hands
 * the texts to showPanel, stores the sizes that come back, and places the buttons from them. The
 * fade has no timer of its own: StartFadeOut records a start time and the caller keeps calling
 * FadeStep, which derives the opacity from the time passed. Show, Hide and CancelFade each end a
 * fade the same way, by clearing fading_ and restoring full opacity.
 */
#include "bubble/controller.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf.hpp"
#include "bubble/panel.hpp"

namespace mivra::bubble {
namespace {

// Held in seconds as a double, so dividing an elapsed time by it gives a plain fraction.
constexpr std::chrono::duration<double> kFadeTime{0.5};

}  // namespace

Controller::Controller(platform::BubblePanel& panel, platform::Widgets& widgets,
                       const base::Clock& clock)
    : panel_(panel), widgets_(widgets), clock_(clock) {}

void Controller::Init() {
    if (initialised_) return;
    // Set before building, so a build that fails is not tried again.
    initialised_ = true;
    built_ = panel_.build();
    platform::Container* content = panel_.contentView();
    // The id indexes kButtons, buttons_ and later the ButtonLayout, so all three must keep the
    // same order.
    for (int id = 0; id < kButtonCount; ++id) {
        const ButtonSpec& spec = kButtons[id];
        auto button =
            widgets_.newButton(spec.title, spec.tag, false, {0, 0, spec.width, spec.height});
        if (spec.inlineStyle) button->setStyle(platform::ButtonStyle::Inline);
        if (spec.fontSize) button->setFontSize(*spec.fontSize);
        // Has to come before the move below, which leaves `button` empty.
        if (content) content->addSubview(*button);
        buttons_[id] = std::move(button);
    }
}

void Controller::Show(std::string_view upper, std::string_view lower, bool green,
                      std::span<const Span> spans, double x, double y, double w, double h, int tabs,
                      int active, std::string_view label0, std::string_view label1) {
    Show(upper, lower, green, spans, Anchor{{x, y, w, h}, std::nullopt}, tabs, active, label0,
         label1);
}

void Controller::Show(std::string_view upper, std::string_view lower, bool green,
                      std::span<const Span> spans, const Anchor& anchor, int tabs, int active,
                      std::string_view label0, std::string_view label1) {
    fading_ = false;
    setAlpha(1.0);
    base::printf("[bubble] Show en={} zh={} green={} diffs={}\n", base::quoteClipped(upper),
                 base::quoteClipped(lower), green,
                 FormatSpans(std::vector<Span>(spans.begin(), spans.end())));

    // Without a panel nothing is shown and the buttons are laid out for
    // empty texts.
    PanelMetrics m;
    if (built_)
        m = showPanel(panel_, upper, lower, green, spans, anchor, !label0.empty(), !label1.empty());
    // Without a panel m keeps its defaults, and these replace the measures of any earlier Show.
    measures_ = {.upperHeight = m.upper.height,
                 .upperWidth = m.upper.width,
                 .lowerHeight = m.lower.height,
                 .lowerWidth = m.lower.width,
                 .panelWidth = m.width,
                 .lowerShown = m.lowerShown};
    activeTab_ = active;
    applyLayout(layoutButtons(measures_, tabs, active, label0, label1));
}

void Controller::applyLayout(const ButtonLayout& layout) {
    for (int id = 0; id < kButtonCount; ++id) {
        platform::Button* b = buttons_[id].get();
        // The slots are null until Init has run.
        if (!b) continue;
        const ButtonPlacement& p = layout[id];
        // An unset title, frame or selection leaves the button as it was, while hidden is applied
        // every time.
        if (p.title) b->setTitle(*p.title);
        if (p.frame) b->setFrame(*p.frame);
        if (p.on) b->setSelected(*p.on);
        b->setHidden(p.hidden);
    }
}

void Controller::Hide() {
    fading_ = false;
    setAlpha(1.0);
    panel_.hide();
}

void Controller::StartFadeOut() {
    if (fading_) return;
    fading_ = true;
    fadeStart_ = clock_.now();
    setAlpha(alpha_);
}

// With 0.125 s elapsed, progress is 0.25 and the opacity becomes 0.75.
bool Controller::FadeStep(base::Instant now) {
    if (!fading_) return false;
    const std::chrono::duration<double> elapsed = now - fadeStart_;
    // A caller's `now` from before the start must not brighten the panel.
    const double progress = std::max(0.0, elapsed / kFadeTime);
    // Leaves fading_ set and the last opacity in place, so further calls also return true until
    // Hide, Show or CancelFade ends the fade.
    if (progress >= 1) return true;
    setAlpha(1 - progress);
    return false;
}

void Controller::CancelFade() {
    fading_ = false;
    setAlpha(1.0);
}

// Changes only title and visibility; the frame stays as the last layout set it.
void Controller::SetRowButtonTitle(int row, std::string_view title) {
    platform::Button* b = buttons_[row == 1 ? kRow1 : kRow0].get();
    if (!b) return;
    b->setTitle(title);
    b->setHidden(title.empty());
}

bool Controller::Visible() const { return panel_.visible(); }

bool Controller::MouseInside() const { return panel_.mouseInside(); }

int Controller::ConsumeMouseEvents() { return panel_.consumeMouseFlags(); }

// Opacity changes go through here so that alpha_, which Alpha() reports, matches what the panel
// was last given.
void Controller::setAlpha(double a) {
    alpha_ = a;
    panel_.setAlpha(a);
}

}  // namespace mivra::bubble
