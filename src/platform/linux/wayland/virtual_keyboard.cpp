/*
 * Types through a virtual keyboard that the compositor treats like a real one. connect() binds the
 * globals, creates the keyboard and uploads a US keymap, which must be there before any key is
 * sent. control(), type() and tap() then turn their argument into a keysym, look up its key with
 * keyFor() and send it with press(), which waits for the compositor. Lookup and upload use the
 * same keymap, so the codes sent mean what was looked up.
 */
#include "platform/linux/wayland/virtual_keyboard.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <optional>

#include "platform/linux/wayland/globals.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace mivra::platform::linux_desktop::wayland {

struct VirtualKeyboard::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    std::uint32_t shift = 0, ctrl = 0;  // modifier masks in our keymap

    // A failed connect() leaves some of these null. Protocol objects go before the display they
    // live on; the xkb objects do not depend on the connection.
    ~State() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
        if (keymap) xkb_keymap_unref(keymap);
        if (xkb) xkb_context_unref(xkb);
    }

    struct Key {
        xkb_keycode_t code;
        bool shifted;
    };
    // The key (and whether Shift) that gives `sym` in our keymap's first layout.
    std::optional<Key> keyFor(xkb_keysym_t sym) const {
        const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap),
                            hi = xkb_keymap_max_keycode(keymap);
        // All keys are tried without Shift before any with it, so a symbol found on both levels is
        // typed plain. On the US layout '1' is found at level 0 and '!' on the same key at level
        // 1, which sets `shifted`.
        for (xkb_level_index_t level : {0u, 1u}) {
            for (xkb_keycode_t kc = lo; kc <= hi; ++kc) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &syms);
                // Keys that give no symbol or several at this level are passed over.
                if (n == 1 && syms[0] == sym) return Key{kc, level == 1};
            }
        }
        return std::nullopt;
    }

    // Milliseconds for the event timestamps: 12 s and 345000000 ns give 12345. Only the low 32
    // bits are kept, so the value wraps about every 49.7 days.
    static std::uint32_t now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::uint32_t(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    }
    // The mask goes in as held modifiers; latched, locked and layout group stay 0, which matches
    // keyFor() searching the first layout only.
    void modifiers(std::uint32_t mask) {
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }
    // Takes an xkb code: 38, the A key, goes out as 30.
    void key(xkb_keycode_t kc, bool down) {
        // The protocol carries evdev codes, which xkb numbers 8 higher.
        zwp_virtual_keyboard_v1_key(
            keyboard, now(), kc - 8,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    // One key with `mods` held, the modifier keys pressed around it as a
    // person would, so that clients tracking either keys or masks agree.
    bool press(Key k, std::uint32_t mods, std::optional<xkb_keycode_t> modKey) {
        if (k.shifted) mods |= shift;
        std::optional<xkb_keycode_t> shiftKey;
        // Should the keymap have no left Shift key, the mask alone still carries Shift.
        if (k.shifted) {
            if (auto s = keyFor(XKB_KEY_Shift_L)) shiftKey = s->code;
        }
        if (modKey) key(*modKey, true);
        if (shiftKey) key(*shiftKey, true);
        // Sent before the key, since clients read the key with the mask they last got. For Ctrl+V
        // the order is Control down, mask, V down, V up, Control up, mask 0.
        modifiers(mods);
        key(k.code, true);
        key(k.code, false);
        if (shiftKey) key(*shiftKey, false);
        if (modKey) key(*modKey, false);
        // Without this the modifiers would stay on for the keys that follow.
        modifiers(0);
        // Sends what is queued and waits, so a connection that fails here is reported for this
        // very key.
        return wl_display_roundtrip(display) >= 0;
    }
};

namespace {

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* s = static_cast<VirtualKeyboard::State*>(data);
    // The first seat announced wins, and the keyboard is created on it.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        s->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};

// Needs `s.keyboard` to exist already. On failure the xkb objects made so far stay in the State,
// whose destructor frees them.
bool uploadKeymap(VirtualKeyboard::State& s, std::string& error) {
    s.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!s.xkb) return error = "xkbcommon context", false;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    s.keymap = xkb_keymap_new_from_names(s.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!s.keymap) return error = "no US keymap (xkb-data missing?)", false;
    // A modifier's index becomes its bit: index 0 gives mask 1, index 2 gives mask 4.
    s.shift = 1u << xkb_keymap_mod_get_index(s.keymap, XKB_MOD_NAME_SHIFT);
    s.ctrl = 1u << xkb_keymap_mod_get_index(s.keymap, XKB_MOD_NAME_CTRL);
    char* text = xkb_keymap_get_as_string(s.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return error = "keymap text", false;
    const std::size_t size = std::strlen(text) + 1;  // the receiver wants the NUL too
    // The keymap travels as a file descriptor, so the text is put in an anonymous in-memory file.
    const int fd = memfd_create("mivra-keymap", MFD_CLOEXEC);
    bool ok = fd >= 0;
    // write() may take only part of the text; the loop goes on from where it stopped, and a result
    // of 0 or less fails the upload.
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, text + done, size - done);
        ok = n > 0;
        if (ok) done += std::size_t(n);
    }
    std::free(text);
    // Only a completely written keymap is announced.
    if (ok)
        zwp_virtual_keyboard_v1_keymap(s.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       std::uint32_t(size));
    if (fd >= 0) close(fd);  // the request took its own copy
    if (!ok) return error = "keymap file", false;
    return true;
}

}  // namespace

VirtualKeyboard::VirtualKeyboard(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because unique_ptr needs the full State to delete it.
VirtualKeyboard::~VirtualKeyboard() = default;

std::unique_ptr<VirtualKeyboard> VirtualKeyboard::connect(const char* display, std::string& error) {
    auto s = std::make_unique<State>();
    if (!connectWithGlobals(display, s->display, s->registry, kRegistry, s.get(), error))
        return nullptr;
    if (!s->manager) {
        error = "the compositor offers no zwp_virtual_keyboard_manager_v1";
        return nullptr;
    }
    if (!s->seat) {
        error = "the compositor has no seat";
        return nullptr;
    }
    s->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s->manager, s->seat);
    // Must come before the first key: the protocol treats a key without a keymap as an error.
    if (!uploadKeymap(*s, error)) return nullptr;
    // A compositor that refuses us says so with a protocol error here.
    if (wl_display_roundtrip(s->display) < 0) {
        error = "the compositor refused a virtual keyboard";
        return nullptr;
    }
    return std::unique_ptr<VirtualKeyboard>(new VirtualKeyboard(std::move(s)));
}

// Looks at the error libwayland has recorded and sends nothing, so a lost compositor shows only
// once some earlier traffic has failed.
bool VirtualKeyboard::alive() const { return wl_display_get_error(s_->display) == 0; }

bool VirtualKeyboard::control(char key) {
    if (!alive()) return false;
    // Latin-1 keysyms equal their character codes, so 'v' is 0x76 as it stands. The unsigned cast
    // keeps a negative char from becoming a huge keysym. A capital would be found on the shifted
    // level and sent as Ctrl+Shift.
    const auto k = s_->keyFor(xkb_keysym_t(static_cast<unsigned char>(key)));
    const auto ctrl = s_->keyFor(XKB_KEY_Control_L);
    if (!k || !ctrl) return false;
    return s_->press(*k, s_->ctrl, ctrl->code);
}

// Characters sent before a failure stay typed. Empty text gives true without looking at the
// connection.
bool VirtualKeyboard::type(std::string_view text) {
    for (const char c : text) {
        if (!alive()) return false;
        xkb_keysym_t sym;
        if (c == '\n')
            sym = XKB_KEY_Return;
        else if (c == '\b')
            sym = XKB_KEY_BackSpace;
        else if (c >= 0x20 && c < 0x7f)
            sym = xkb_utf32_to_keysym(std::uint32_t(c));
        else
            return false;
        const auto k = s_->keyFor(sym);
        // No extra modifiers here: press() adds Shift itself for a character such as 'A'. Each
        // character costs a round trip.
        if (!k || !s_->press(*k, 0, std::nullopt)) return false;
    }
    return true;
}

bool VirtualKeyboard::tap(std::string_view keysymName) {
    if (!alive()) return false;
    // The copy gives xkbcommon the terminating NUL that a string_view need not have. Without flags
    // the name must match in case.
    const xkb_keysym_t sym =
        xkb_keysym_from_name(std::string(keysymName).c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) return false;
    const auto k = s_->keyFor(sym);
    // A name whose symbol sits on the shifted level is sent with Shift; one that no key gives
    // returns false.
    return k && s_->press(*k, 0, std::nullopt);
}

}  // namespace mivra::platform::linux_desktop::wayland
