#pragma once
// The native side as the program sees it: four interfaces, one backend.
// The Linux build links the X11/AT-SPI/GTK backend, macOS its own, tests the
// in-memory fake desktop (platform/fake/). Portable code receives a Platform
// at start-up and never learns which backend it talks to.
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/action_sink.hpp"
#include "platform/bubble_panel.hpp"
#include "platform/shell.hpp"
#include "platform/widgets.hpp"

namespace mivra::platform {

// References into a Backend; valid while it lives.
struct Platform {
    Accessibility& accessibility;
    BubblePanel& bubble;
    Widgets& widgets;
    Shell& shell;
};

// Owns one backend's state. Destroy it last, after every Element and widget
// it handed out.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual Platform platform() = 0;
};

// The backend this build was configured for (CMake MIVRA_PLATFORM), reporting
// control actions and the hot key to `sink`, which must outlive it. Defined
// by the backend's own library (not by the portable core); call it once, on
// the thread that will be the UI thread, before any other platform call.
std::unique_ptr<Backend> createNativeBackend(ActionSink& sink);

}  // namespace mivra::platform
