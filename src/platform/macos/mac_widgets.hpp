#pragma once
// The container over an NSView, shared by the settings widgets and the
// bubble (whose buttons go into the panel's view). Objective-C++ only.
#include "platform/macos/mac_common.hpp"

namespace mivra::platform::macos {

class MacContainer : public Container {
  public:
    // Retains `view`.
    explicit MacContainer(NSView* view) : view_([view retain]) {}
    ~MacContainer() override { [view_ release]; }
    MacContainer(const MacContainer&) = delete;
    MacContainer& operator=(const MacContainer&) = delete;

    void addSubview(View& view) override {
        auto* mac = dynamic_cast<MacView*>(&view);
        if (!mac || !view_) return;
        NSView* child = mac->nativeView();
        // Already ours: AppKit would move it to the front, not add a copy,
        // but nothing needs to change.
        if (!child || [child superview] == view_) return;
        [view_ addSubview:child];
    }

  protected:
    NSView* view_;
};

}  // namespace mivra::platform::macos
