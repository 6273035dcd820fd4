#pragma once
// A private desktop for one test process: an Xvfb display, a D-Bus session
// bus and the accessibility bus, started on demand and stopped by process id.
#include <string>

#include "process.hpp"

namespace mivra::testing {

class DesktopSession {
  public:
    DesktopSession() = default;
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;
    ~DesktopSession() { stop(); }

    // Starts the three services and exports DISPLAY and
    // DBUS_SESSION_BUS_ADDRESS into this process's environment, so that
    // everything started later (GTK, libatspi, children) uses them.
    bool start();
    void stop();
    // The same on two 1280x1024 monitors side by side, the left one primary:
    // Xorg with the dummy driver, which lays out RandR outputs as a real
    // card does (Xvfb keeps one monitor). false, with error(), when Xorg or
    // its dummy driver is not installed.
    bool startTwoMonitors();

    // The same in two steps, for an application that must come up between
    // the display and the accessibility bus (Qt 5's bridge registers
    // reliably only when it finds the bus appearing after it started).
    bool startWithoutAccessibility();
    bool startAccessibility();
    // Sets org.a11y.Status IsEnabled, as a screen reader or the agent does;
    // browsers build their accessibility trees only then.
    bool enableAccessibility();
    // The accessibility bus alone, as when its launcher dies and is started
    // again: the launcher, its bus and the registry go, then come back.
    void stopAccessibilityBus() { a11yLauncher_.stop(); }
    bool startAccessibilityBus();

    const std::string& display() const { return display_; }
    const std::string& busAddress() const { return busAddress_; }
    const std::string& error() const { return error_; }

  private:
    bool startX();
    bool startSessionBus();

    bool startXorg(int pipeFd);

    Process xvfb_, sessionBus_, a11yLauncher_;
    bool twoMonitors_ = false;
    std::string xorgDir_;
    std::string display_, busAddress_, error_;
};

}  // namespace mivra::testing
