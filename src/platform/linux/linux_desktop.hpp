#pragma once
// The Linux desktop services in one owner, created on the UI thread. The
// order matters: the X11 connection outlives the services that use it.
#include <memory>

#include "platform/action_sink.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {

class LinuxDesktop {
  public:
    explicit LinuxDesktop(ActionSink& sink)
        : x11_(X11Connection::open()), accessibility_(x11_.get()), shell_(sink, x11_.get()) {}

    AtspiAccessibility& accessibility() { return accessibility_; }
    GtkShell& shell() { return shell_; }
    // null when the X display could not be opened.
    X11Connection* x11() { return x11_.get(); }

  private:
    std::unique_ptr<X11Connection> x11_;
    AtspiAccessibility accessibility_;
    GtkShell shell_;
};

}  // namespace mivra::platform::linux_desktop
