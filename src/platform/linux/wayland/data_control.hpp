#pragma once
// The Wayland clipboard of a wlroots compositor, read and set without a
// window or the keyboard focus (zwlr_data_control_manager_v1). sway fills
// the Wayland clipboard from the X one only once an XWayland window has had
// the focus, so a paste meant for a Wayland client must be offered here.
//
// Threads: the UI thread. Requests for our data are answered in dispatch(),
// which the owner calls whenever fd() is readable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mivra::platform::linux_desktop::wayland {

// One form of the clipboard: a MIME type and its bytes.
using ClipboardForm = std::pair<std::string, std::string>;

class DataControl {
  public:
    // Null with a reason when there is no compositor or it offers no
    // data control.
    static std::unique_ptr<DataControl> connect(const char* display, std::string& error);
    ~DataControl();
    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    int fd() const;
    // Handles what the compositor sent; false once the connection is gone.
    bool dispatch();

    // Whether the clipboard holds anything, and whether it is our offer.
    bool hasSelection() const;
    bool ownsSelection() const;
    // Times another program set the clipboard since we connected.
    std::int64_t changes() const;
    // The MIME types the clipboard offers (empty when it is empty).
    std::vector<std::string> forms() const;
    // One form of the clipboard, read within `wait`; nullopt when it is not
    // offered or does not arrive whole.
    std::optional<std::string> read(const std::string& mime, std::chrono::milliseconds wait);
    // Every form of the clipboard, all read within `wait`, each capped in
    // size; forms that do not arrive are left out. Empty for an empty
    // clipboard.
    std::vector<ClipboardForm> save(std::chrono::milliseconds wait);

    // Offers `text` in the usual text forms.
    bool offerText(std::string text);
    // Offers saved forms as they were; an empty list empties the clipboard.
    bool offer(std::vector<ClipboardForm> forms);
    // Requests for our current offer's data so far.
    std::int64_t fetches() const;

    struct State;  // the connection; opaque outside the source file

  private:
    explicit DataControl(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace mivra::platform::linux_desktop::wayland
