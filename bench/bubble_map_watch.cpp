// Prints one line each time the agent's bubble window is mapped or unmapped
// on the X server, "map MS 0xID" / "unmap MS 0xID", and each time the server
// delivers a key press to anyone, "key MS KEYCODE"; MS is the wall clock in
// milliseconds (what `date +%s%3N` prints) when the event arrived here. The
// agent logs its show before GTK has laid out and mapped the panel, and the
// typing tool returns some time after its key went out, so the measuring
// script takes both ends of its clock from this one connection instead.
//   mivra_bubble_map_watch [TITLE]   (default "mivra-grammar bubble")
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string titleOf(Display* dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, netName, 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == utf8) {
        out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (out.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    return out;
}

// A window destroyed between the event and the title query is not ours to
// report; without a handler Xlib would end the program.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    const std::string wanted = argc > 1 ? argv[1] : "mivra-grammar bubble";
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    // Raw key events reach every client that asks on the root window,
    // whichever window has the focus.
    int xiOpcode = 0, firstEvent = 0, firstError = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode, &firstEvent, &firstError) ||
        XIQueryVersion(dpy, &major, &minor) != Success) {
        std::fprintf(stderr, "%s: no XInput 2 on this display\n", argv[0]);
        return 1;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, root, &mask, 1);
    XSync(dpy, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        // A withdrawn window's toolkit also sends the root a synthetic
        // UnmapNotify; only the server's own events count.
        if (ev.xany.send_event) continue;
        if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == xiOpcode &&
            XGetEventData(dpy, &ev.xcookie)) {
            const long long at = nowMs();
            if (ev.xcookie.evtype == XI_RawKeyPress) {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                std::printf("key %lld %d\n", at, raw->detail);
                std::fflush(stdout);
            }
            XFreeEventData(dpy, &ev.xcookie);
            continue;
        }
        const char* what = nullptr;
        Window w = None;
        if (ev.type == MapNotify) {
            what = "map";
            w = ev.xmap.window;
        } else if (ev.type == UnmapNotify) {
            what = "unmap";
            w = ev.xunmap.window;
        } else {
            continue;
        }
        const long long at = nowMs();
        if (titleOf(dpy, w) != wanted) continue;
        std::printf("%s %lld 0x%lx\n", what, at, static_cast<unsigned long>(w));
        std::fflush(stdout);
    }
}
