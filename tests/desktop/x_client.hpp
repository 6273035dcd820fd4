#pragma once
// A bare X client of the test's own, for what no toolkit program does on
// request: naming itself the window manager, taking the clipboard with a
// window other than the one it named. Xlib stays inside the .cpp (its
// macros collide with ordinary names).
#include <memory>

namespace mivra::testing {

class XClient {
  public:
    // nullptr when DISPLAY cannot be opened.
    static std::unique_ptr<XClient> open();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Names (or stops naming) one of this client's windows in the root
    // window's _NET_SUPPORTING_WM_CHECK, as window managers do.
    void nameAsWindowManager(bool on);
    // Takes the CLIPBOARD selection with another window of this client.
    void takeClipboard();

  private:
    struct State;
    explicit XClient(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace mivra::testing
