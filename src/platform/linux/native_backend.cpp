// The Linux build's backend: AT-SPI2 accessibility, the GTK/X11 shell, and
// the GTK bubble panel and widgets, owned together.
#include <memory>

#include "platform/linux/gtk_bubble_panel.hpp"
#include "platform/linux/gtk_widgets.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/platform.hpp"

namespace mivra::platform {
namespace {

class LinuxBackend final : public Backend {
  public:
    explicit LinuxBackend(ActionSink& sink) : desktop_(sink), widgets_(sink) {
        bubble_.setMonitorSource([this] { return desktop_.session().monitors(); });
    }

    Platform platform() override {
        return {desktop_.accessibility(), bubble_, widgets_, desktop_.shell()};
    }

  private:
    // Declared first so it is destroyed last: the X connection and GTK
    // outlive every window below.
    linux_desktop::LinuxDesktop desktop_;
    linux_desktop::GtkWidgets widgets_;
    linux_desktop::GtkBubblePanel bubble_;
};

}  // namespace

std::unique_ptr<Backend> createNativeBackend(ActionSink& sink) {
    return std::make_unique<LinuxBackend>(sink);
}

}  // namespace mivra::platform
