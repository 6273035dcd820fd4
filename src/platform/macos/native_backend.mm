// The macOS build's backend: Accessibility, the AppKit shell, widgets and
// bubble panel, owned together.
#include <memory>

#include "platform/macos/mac_backend.hpp"
#include "platform/platform.hpp"

namespace mivra::platform {
namespace {

class MacBackend final : public Backend {
  public:
    explicit MacBackend(ActionSink& sink)
        : shell_(macos::makeShell(sink)),
          accessibility_(macos::makeAccessibility()),
          widgets_(macos::makeWidgets(sink)),
          bubble_(macos::makeBubblePanel()) {}

    Platform platform() override { return {*accessibility_, *bubble_, *widgets_, *shell_}; }

  private:
    // Declared first so it is destroyed last: the application object
    // outlives every window below.
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<Accessibility> accessibility_;
    std::unique_ptr<Widgets> widgets_;
    std::unique_ptr<BubblePanel> bubble_;
};

}  // namespace

std::unique_ptr<Backend> createNativeBackend(ActionSink& sink) {
    return std::make_unique<MacBackend>(sink);
}

}  // namespace mivra::platform
