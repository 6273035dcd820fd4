#pragma once
// Which bits of an X resource id a client numbers its own resources with;
// the rest say which client made it. Kept apart because the one header that
// tells (Xlibint.h) defines macros unfit for the rest of our code.
typedef struct _XDisplay Display;

namespace mivra::platform::linux_desktop {

unsigned long ResourceIdMask(Display* dpy);

}  // namespace mivra::platform::linux_desktop
