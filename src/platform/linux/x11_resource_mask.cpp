#include "platform/linux/x11_resource_mask.hpp"

#include <X11/Xlibint.h>

namespace mivra::platform::linux_desktop {

// The server hands every client the same mask when it connects.
unsigned long ResourceIdMask(Display* dpy) { return dpy->resource_mask; }

}  // namespace mivra::platform::linux_desktop
