/*
 * Opens one Xlib connection with two never-mapped 1x1 windows: one is published as the window
 * manager's, the other owns the clipboard. Each operation ends in XSync, so the server has carried
 * it out before the call returns and other clients can see it at once.
 */
#include "desktop/x_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mivra::testing {

struct XClient::State {
    Display* dpy = nullptr;
    Window named = 0, owner = 0;
};

std::unique_ptr<XClient> XClient::open() {
    auto s = std::make_unique<State>();
    s->dpy = XOpenDisplay(nullptr);
    if (!s->dpy) return nullptr;
    const Window root = DefaultRootWindow(s->dpy);
    s->named = XCreateSimpleWindow(s->dpy, root, 0, 0, 1, 1, 0, 0, 0);
    s->owner = XCreateSimpleWindow(s->dpy, root, 0, 0, 1, 1, 0, 0, 0);
    XSync(s->dpy, False);
    return std::unique_ptr<XClient>(new XClient(std::move(s)));
}

XClient::XClient(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Closing the connection destroys both windows and so ends the clipboard ownership. The root
// window's property is not tied to them and stays until nameAsWindowManager(false).
XClient::~XClient() { XCloseDisplay(s_->dpy); }

void XClient::nameAsWindowManager(bool on) {
    const Atom check = XInternAtom(s_->dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const Window root = DefaultRootWindow(s_->dpy);
    if (on)
        XChangeProperty(s_->dpy, root, check, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&s_->named), 1);
    else
        XDeleteProperty(s_->dpy, root, check);
    XSync(s_->dpy, False);
}

void XClient::takeClipboard() {
    XSetSelectionOwner(s_->dpy, XInternAtom(s_->dpy, "CLIPBOARD", False), s_->owner, CurrentTime);
    XSync(s_->dpy, False);
}

}  // namespace mivra::testing
