#pragma once
// The Linux desktop services in one owner, created on the UI thread. The
// order matters: the X11 connection outlives the services that use it.
#include <cstdlib>
#include <memory>

#include "platform/action_sink.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/x11_connection.hpp"

namespace mivra::platform::linux_desktop {

class LinuxDesktop {
  public:
    explicit LinuxDesktop(ActionSink& sink)
        : x11_(X11Connection::open()),
          session_(CreateSessionLayer(DetectSession(&getenv), x11_.get())),
          accessibility_(session_.get()),
          shell_(sink, x11_.get(), session_.get()) {}

    AtspiAccessibility& accessibility() { return accessibility_; }
    SessionLayer& session() { return *session_; }
    GtkShell& shell() { return shell_; }
    // null when the X display could not be opened.
    X11Connection* x11() { return x11_.get(); }

  private:
    std::unique_ptr<X11Connection> x11_;
    std::unique_ptr<SessionLayer> session_;
    AtspiAccessibility accessibility_;
    GtkShell shell_;
};

}  // namespace mivra::platform::linux_desktop
