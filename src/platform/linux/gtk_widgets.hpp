#pragma once
// Windows and controls over GTK 3. Buttons and combo boxes report their tag
// to the ActionSink from their GTK signal, which runs while the shell pumps
// the GLib main context; nothing else calls into the program.
#include <memory>

#include "platform/action_sink.hpp"
#include "platform/widgets.hpp"

namespace mivra::platform::linux_desktop {

class GtkWidgets final : public Widgets {
  public:
    // GTK must be initialised before the first widget is made.
    explicit GtkWidgets(ActionSink& sink) : sink_(sink) {}

    std::unique_ptr<Window> newWindow(std::string_view title, double width, double height) override;
    std::unique_ptr<TextField> newTextField(std::string_view text, bool secure,
                                            const Rect& frame) override;
    std::unique_ptr<Label> newLabel(std::string_view text, const Rect& frame) override;
    std::unique_ptr<Popup> newPopup(const Rect& frame, int tag) override;
    std::unique_ptr<ImageView> newImageView(std::string_view text, const Rect& frame) override;
    std::unique_ptr<Checkbox> newCheckbox(std::string_view title, const Rect& frame) override;
    std::unique_ptr<Button> newButton(std::string_view title, int tag, bool isDefault,
                                      const Rect& frame) override;

  private:
    ActionSink& sink_;
};

}  // namespace mivra::platform::linux_desktop
