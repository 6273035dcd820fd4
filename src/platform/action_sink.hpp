#pragma once
// The one path from native controls to the program. A backend holds a
// reference to the sink it was built with and calls it, on the UI thread,
// while it dispatches events (see Shell::dispatchOneEvent): a clicked button,
// a picked combo-box item or a chosen status-menu item reports its current
// tag, the global hot key reports itself. The sink must outlive the backend.

namespace mivra::platform {

class ActionSink {
  public:
    virtual ~ActionSink() = default;
    // A control or menu item with this tag was activated (0 when its tag was
    // never set). Unknown tags are the sink's business, not the backend's.
    virtual void controlActivated(int tag) = 0;
    // The global hot key was pressed.
    virtual void hotkeyPressed() = 0;
};

}  // namespace mivra::platform
