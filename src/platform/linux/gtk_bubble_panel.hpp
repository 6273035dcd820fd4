#pragma once
// The bubble over GTK 3: an override-redirect popup window (the window
// manager never gives it the keyboard focus), painted as a dark rounded
// rectangle, with two Pango-laid-out labels and a fixed container for the
// controller's buttons. Sizing and placement arrive finished from bubble/.
#include <functional>
#include <memory>
#include <vector>

#include "platform/bubble_panel.hpp"
#include "platform/linux/session.hpp"

typedef struct _GtkWidget GtkWidget;

namespace mivra::platform::linux_desktop {

class GtkBubblePanel final : public BubblePanel {
  public:
    GtkBubblePanel();
    ~GtkBubblePanel() override;

    bool build() override;
    Container* contentView() override;
    Size setLabel(BubbleLabel which, std::string_view text, bool green,
                  std::span<const HighlightSpan> spans,
                  double wrapWidth = kBubbleLabelWidth) override;
    void setLabelOrigin(BubbleLabel which, Point origin) override;
    void setLabelHidden(BubbleLabel which, bool hidden) override;
    void showAt(const Rect& frame) override;
    void hide() override;
    void setAlpha(double alpha) override;
    bool visible() const override;
    int consumeMouseFlags() override;
    bool mouseInside() const override;
    Rect mainScreenFrame() const override;
    Screens screens() const override;

    // Where the monitors are, as the session lays them out; without one,
    // what GDK sees.
    void setMonitorSource(std::function<std::vector<Monitor>()> source) {
        monitors_ = std::move(source);
    }

    // The window, for tests that look at it from outside; null before build().
    GtkWidget* windowForTesting() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
    std::function<std::vector<Monitor>()> monitors_;
    bool attempted_ = false;
    bool built_ = false;
};

}  // namespace mivra::platform::linux_desktop
