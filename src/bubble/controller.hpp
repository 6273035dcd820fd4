#pragma once
// The bubble's controller: its seven buttons, the texts and highlights it
// hands to the panel, the button layout around the measured texts, and the
// fade-out. It decides nothing about content: the main loop says what to
// show and when to fade or hide, and hears the buttons through the UI event
// mask (each button carries its tag).
//
// UI thread only; nothing here is locked.
#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.hpp"
#include "bubble/diff.hpp"
#include "bubble/geometry.hpp"
#include "bubble/layout.hpp"
#include "platform/bubble_panel.hpp"
#include "platform/widgets.hpp"

namespace mivra::bubble {

class Controller {
  public:
    // The fade reads `clock`; all three must outlive the controller.
    Controller(platform::BubblePanel& panel, platform::Widgets& widgets, const base::Clock& clock);

    // Builds the panel and its buttons. Once, before anything else; later
    // calls do nothing.
    void Init();

    // Shows or refreshes the bubble beside the focused element's frame
    // (x, y, w, h: global top-left; w plays no part in the placement).
    // `tabs`: visible-tab bits (1 Correct, 2 Analyze); `active`: the active
    // tab's bit; an empty row label hides that row's button. Stops a fade.
    void Show(std::string_view upper, std::string_view lower, bool green,
              std::span<const Span> spans, double x, double y, double w, double h, int tabs,
              int active, std::string_view label0, std::string_view label1);

    // The same beside `anchor`: for a tall element, beside the text the
    // bubble is about rather than beside the whole field.
    void Show(std::string_view upper, std::string_view lower, bool green,
              std::span<const Span> spans, const Anchor& anchor, int tabs, int active,
              std::string_view label0, std::string_view label1);

    // Hides at once, leaving the bubble fully opaque for the next Show.
    void Hide();

    // Starts the 0.5 s fade-out unless one is running (which keeps its start).
    void StartFadeOut();
    // Advances a running fade to `now`. True once it is over: the caller
    // then calls Hide. False, changing nothing, when no fade runs.
    bool FadeStep(base::Instant now);
    // Stops a fade and restores full opacity.
    void CancelFade();

    // Retitles a row's button (1 the lower row, anything else the upper);
    // an empty title hides it, any other shows it.
    void SetRowButtonTitle(int row, std::string_view title);

    bool Visible() const;
    bool MouseInside() const;
    // BubbleMouseEntered / BubbleMouseExited bits since the last call.
    int ConsumeMouseEvents();

    // A fade is running; the main loop ticks faster while it is.
    bool Fading() const { return fading_; }
    double Alpha() const { return alpha_; }
    int ActiveTab() const { return activeTab_; }
    const TextMeasures& Measures() const { return measures_; }

  private:
    void setAlpha(double a);
    void applyLayout(const ButtonLayout& layout);

    platform::BubblePanel& panel_;
    platform::Widgets& widgets_;
    const base::Clock& clock_;

    bool initialised_ = false;
    bool built_ = false;
    std::array<std::unique_ptr<platform::Button>, kButtonCount> buttons_;
    TextMeasures measures_;
    int activeTab_ = kTabBitCorrect;
    bool fading_ = false;
    double alpha_ = 1.0;
    base::Instant fadeStart_{};
};

}  // namespace mivra::bubble
