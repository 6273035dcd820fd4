#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/linux/atspi_element.hpp"
#include "platform/linux/session.hpp"
#include "platform/os.hpp"

namespace mivra::platform::linux_desktop {
namespace {

// Looking for the focus again (when no event named a usable object) walks
// other applications' trees: first at once, then after this pause, doubled
// after each search that found nothing up to the longest; any report from
// the desktop starts over.
constexpr auto kSearchRetry = std::chrono::milliseconds(1000);
constexpr auto kSearchRetryLongest = std::chrono::milliseconds(16000);
// One search never takes longer than this, however slowly the application
// answers.
constexpr auto kSearchBudget = std::chrono::milliseconds(400);
// How often a lost accessibility bus is looked for again.
constexpr auto kBusRetry = std::chrono::milliseconds(1000);
// Set for the program started again after the bus came back.
constexpr const char* kRestartedEnv = "MIVRA_A11Y_RECONNECTED";
// Bound for walks over another application's tree.
constexpr int kMaxSearchNodes = 600;
// A list or table is entered only this far: its rows are made on demand by
// some applications, and a search must never make them.
constexpr int kMaxListChildren = 64;

bool hasState(AtspiAccessible* acc, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(acc);
    if (!states) return false;
    bool has = atspi_state_set_contains(states, state) &&
               !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    g_object_unref(states);
    return has;
}

// Whether the session's accessibility bus is there again: its launcher owns
// the name and hands out an address. Never starts the launcher itself.
bool a11yBusAnswers(GDBusConnection* bus) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return false;
    }
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bool ok = address && *address;
    g_variant_unref(reply);
    return ok;
}

// The signals of the text reports among the change events (kChangeEvents),
// which only the focused application's concern us: libatspi's rules for them
// (one per member, from any sender) are replaced by ours, which name the
// sender.
constexpr const char* kTextReportMembers[] = {"TextChanged", "TextCaretMoved",
                                              "TextSelectionChanged"};

std::string objectEventRule(const char* member, const std::string* sender) {
    std::string rule = "type='signal',interface='org.a11y.atspi.Event.Object'";
    if (sender) rule += ",sender='" + *sender + "'";
    return rule + ",member='" + member + "'";
}

// Without an error to fill, libdbus sends these without waiting for the
// bus's answer.
void setTextReportRules(DBusConnection* bus, const std::string* sender, bool add) {
    for (const char* member : kTextReportMembers) {
        const std::string rule = objectEventRule(member, sender);
        if (add)
            dbus_bus_add_match(bus, rule.c_str(), nullptr);
        else
            dbus_bus_remove_match(bus, rule.c_str(), nullptr);
    }
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(SessionLayer* session) : layer_(session) {
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    connect();
    if (const char* again = g_getenv(kRestartedEnv)) {
        if (connected_ && g_strcmp0(again, "1") == 0) base::print("已重新连接辅助功能总线\n");
        g_unsetenv(kRestartedEnv);
    }
}

void AtspiAccessibility::connect() {
    // atspi_init answers 0 on the first call and 1 when already done. A
    // failed call leaves libatspi initialised without a bus, where any
    // further call would abort the process: undo it, so that a later try
    // starts clean.
    int status = atspi_init();
    if (status > 1) {
        atspi_exit();
        return;
    }
    connected_ = true;
    bus_ = atspi_get_a11y_bus();
    if (bus_) dbus_connection_ref(bus_);
    // libatspi keeps its copy of every application's tree current from
    // these reports, which toolkits send whoever listens; it reads that copy
    // only while caching is on (a main loop of its own, or a cache mask),
    // which the agent never turns on. Left in place, every change anywhere
    // on the desktop (a ticking web page) would wake the agent for nothing.
    if (bus_)
        for (const char* member : {"ChildrenChanged", "PropertyChange", "StateChanged"})
            dbus_bus_remove_match(bus_, objectEventRule(member, nullptr).c_str(), nullptr);
    listener_ = atspi_event_listener_new(
        reinterpret_cast<AtspiEventListenerCB>(&AtspiAccessibility::onFocusEvent), this, nullptr);
    GError* err = nullptr;
    if (!atspi_event_listener_register(listener_, "object:state-changed:focused", &err)) {
        g_clear_error(&err);
    }
    // Keys typed into a Wayland client reach no X client: the application's
    // own reports of text and caret changes are the sign of typing left to
    // the session, whichever way the text is read.
    if (layer_ && layer_->wayland()) listenForChanges();
}

namespace {

// What wakes the reader besides focus events.
constexpr const char* kChangeEvents[] = {
    "object:text-changed",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "window:activate",
};

}  // namespace

bool AtspiAccessibility::watchChanges() {
    if (connected_) listenForChanges();
    return connected_ && changeListener_ != nullptr;
}

void AtspiAccessibility::listenForChanges() {
    if (changeListener_) return;
    changeListener_ = atspi_event_listener_new(
        reinterpret_cast<AtspiEventListenerCB>(&AtspiAccessibility::onChangeEvent), this, nullptr);
    for (const char* name : kChangeEvents) {
        GError* err = nullptr;
        if (!atspi_event_listener_register(changeListener_, name, &err)) {
            // Without every report the reader could miss typing: it polls.
            g_clear_error(&err);
            for (const char* done : kChangeEvents) {
                if (done == name) break;
                atspi_event_listener_deregister(changeListener_, done, nullptr);
            }
            g_object_unref(changeListener_);
            changeListener_ = nullptr;
            return;
        }
    }
    // libatspi's own rules take every application's reports; from now on
    // the bus delivers only those of the application the focus is in.
    reportsFrom_ = std::string();
    listenTo(focused_);
}

void AtspiAccessibility::listenTo(AtspiAccessible* acc) {
    if (!changeListener_ || !bus_ || !reportsFrom_) return;
    const AtspiObject* object = acc ? ATSPI_OBJECT(acc) : nullptr;
    // Unknown focus: every application's reports, since the one typed into
    // may hold the focus unannounced (GTK 4 reports no focus changes).
    const std::string wanted =
        object && object->app && object->app->bus_name ? object->app->bus_name : "";
    if (wanted == *reportsFrom_) return;
    // The new rule first: no report falls between the two (the bus hands a
    // message over once however many rules match it).
    setTextReportRules(bus_, wanted.empty() ? nullptr : &wanted, true);
    const std::string& current = *reportsFrom_;
    setTextReportRules(bus_, current.empty() ? nullptr : &current, false);
    reportsFrom_ = wanted;
}

void AtspiAccessibility::onChangeEvent(void* event, void* self) {
    auto* ev = static_cast<AtspiEvent*>(event);
    auto* me = static_cast<AtspiAccessibility*>(self);
    auto& changes = me->changes_;
    const auto now = std::chrono::steady_clock::now();
    const std::string_view type = ev->type ? ev->type : "";
    // Reports still queued from before the focus moved to another
    // application are not about it.
    if (!type.starts_with("window:") && ev->source && me->reportsFrom_ &&
        !me->reportsFrom_->empty()) {
        const AtspiObject* object = ATSPI_OBJECT(ev->source);
        if (!object->app || !object->app->bus_name || *me->reportsFrom_ != object->app->bus_name) {
            g_boxed_free(ATSPI_TYPE_EVENT, ev);
            return;
        }
    }
    // Typing seen through the application: the one sign of a key that a
    // session which shows no keys to X clients still gives.
    if (me->layer_ &&
        (type.starts_with("object:text-changed") || type.starts_with("object:text-caret-moved"))) {
        me->layer_->noteTypingSeen();
    }
    if (type.starts_with("object:text-changed") || type.starts_with("object:text-caret-moved")) {
        me->noteTextReport(ev->source);
    } else if (type.starts_with("window:")) {
        me->searchPause_ = {};
    }
    if (type.starts_with("object:text-changed")) {
        changes.text = true;
        changes.textSource = ev->source ? ObjectIdentity(ev->source) : std::string();
        changes.textAt = now;
    } else if (type.starts_with("object:text-selection-changed")) {
        changes.selection = true;
        changes.selectionAt = now;
    } else if (type.starts_with("object:text-caret-moved")) {
        changes.caret = true;
    } else {
        changes.focus = true;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
}

AtspiAccessibility::~AtspiAccessibility() {
    if (bus_ && reportsFrom_ && !reportsFrom_->empty())
        setTextReportRules(bus_, &*reportsFrom_, false);
    if (changeListener_) {
        for (const char* name : kChangeEvents)
            atspi_event_listener_deregister(changeListener_, name, nullptr);
        g_object_unref(changeListener_);
    }
    if (listener_) {
        GError* err = nullptr;
        atspi_event_listener_deregister(listener_, "object:state-changed:focused", &err);
        g_clear_error(&err);
        g_object_unref(listener_);
    }
    if (focused_) g_object_unref(focused_);
    if (candidate_) g_object_unref(candidate_);
    if (bus_) dbus_connection_unref(bus_);
    if (session_) g_object_unref(session_);
}

bool AtspiAccessibility::reachable() const {
    return connected_ && bus_ && dbus_connection_get_is_connected(bus_);
}

void AtspiAccessibility::setBusReturnHandler(std::function<void()> handler) {
    busReturned_ = std::move(handler);
}

bool AtspiAccessibility::busUsable() {
    if (connected_ && bus_ && !dbus_connection_get_is_connected(bus_)) {
        // The accessibility bus went away (its launcher was killed or
        // crashed). Every object libatspi handed out belongs to it.
        base::print("辅助功能总线已断开，正在重连…\n");
        connected_ = false;
        busLost_ = true;
        setFocused(nullptr);
        if (candidate_) g_object_unref(std::exchange(candidate_, nullptr));
        lastBusCheck_ = std::chrono::steady_clock::now();
    }
    if (connected_) return true;
    if (returnAnswered_) return false;
    auto now = std::chrono::steady_clock::now();
    if (lastBusCheck_ != std::chrono::steady_clock::time_point{} && now - lastBusCheck_ < kBusRetry)
        return false;
    lastBusCheck_ = now;
    GDBusConnection* session = sessionBus();
    if (!session || !a11yBusAnswers(session)) return false;
    if (!busLost_) {
        // Never connected (the bus was not there at start): nothing of
        // libatspi's was handed out yet, so it can simply start again.
        connect();
        return connected_;
    }
    // libatspi keeps the old bus's application objects through
    // atspi_exit/atspi_init and then answers every call on the new bus with
    // "the application no longer exists": a running process cannot attach
    // again. Starting the program again can.
    if (busReturned_) {
        if (!returnAnswered_) busReturned_();
        returnAnswered_ = true;
    } else {
        restartProgram();
    }
    return false;
}

void AtspiAccessibility::onFocusEvent(void* event, void* self) {
    auto* ev = static_cast<AtspiEvent*>(event);
    static_cast<AtspiAccessibility*>(self)->changes_.focus = true;
    static_cast<AtspiAccessibility*>(self)->rememberFocus(ev->source, ev->detail1 != 0);
    g_boxed_free(ATSPI_TYPE_EVENT, ev);
}

void AtspiAccessibility::rememberFocus(AtspiAccessible* source, bool focused) {
    if (!source) return;
    if (focused) {
        // Every focus change arrives twice for the same object.
        if (source == focused_) return;
        setFocused(static_cast<AtspiAccessible*>(g_object_ref(source)));
    } else if (source == focused_) {
        setFocused(nullptr);
    }
}

void AtspiAccessibility::setFocused(AtspiAccessible* acc) {
    if (focused_) g_object_unref(focused_);
    focused_ = acc;
    listenTo(acc);
    focusedUsable_.reset();
    focusedHoldsBlocks_.reset();
    // A new focus deserves a fresh look at once.
    lastSearch_ = {};
    searchPause_ = {};
}

namespace {

bool isTextRole(Role role) {
    return role == Role::TextField || role == Role::TextArea || role == Role::SecureTextField;
}

bool hasChildren(AtspiAccessible* acc) {
    GError* err = nullptr;
    gint n = atspi_accessible_get_child_count(acc, &err);
    g_clear_error(&err);
    return n > 0;
}

// Whether reading from `acc` can give anything: it or one of its nearest
// ancestors is a text input or a page (what the text-ancestor walk of the
// reader looks for).
bool readable(AtspiAccessible* acc) {
    AtspiElement element(acc, nullptr);
    std::unique_ptr<Element> parent;
    const Element* current = &element;
    for (int i = 0; i < 16 && current; ++i) {
        Role role = current->role();
        if (isTextRole(role) || role == Role::WebArea) return true;
        if (role == Role::Application || role == Role::None) return false;
        parent = current->parent();
        current = parent.get();
    }
    return false;
}

}  // namespace

namespace {

// Only Gecko answers a collection query over its own tree without making
// objects for it; elsewhere (LibreOffice through GTK 3's bridge) the query
// makes an object for every cell of a spreadsheet and keeps the application
// busy for minutes.
bool collectionIsCheap(AtspiAccessible* acc) {
    gchar* name = ToolkitName(acc);
    bool gecko = name && g_strcmp0(name, "Gecko") == 0;
    g_free(name);
    return gecko;
}

// Objects whose children never hold the focused text, or are too many to
// look at: menus and buttons, and the rows of a list or table past the
// first few.
bool leaf(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_MENU_BAR:
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
        case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_ICON:
        case ATSPI_ROLE_IMAGE:
        case ATSPI_ROLE_SCROLL_BAR:
        case ATSPI_ROLE_SEPARATOR:
        case ATSPI_ROLE_SLIDER:
        case ATSPI_ROLE_PROGRESS_BAR:
        case ATSPI_ROLE_STATUS_BAR:
        case ATSPI_ROLE_TOOL_TIP:
            return true;
        default:
            return false;
    }
}

bool isList(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_TABLE:
        case ATSPI_ROLE_TREE_TABLE:
        case ATSPI_ROLE_TREE:
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
        case ATSPI_ROLE_TABLE_ROW:
        case ATSPI_ROLE_TREE_ITEM:
        case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
            return true;
        default:
            return false;
    }
}

// An object that says its children come and go on demand is entered only
// when it holds few: Writer's document holds the paragraphs on screen, a
// spreadsheet's grid every cell it could ever make (2^31), each made when
// asked for.
constexpr gint kMaxManagedChildren = 256;

// Whether searching below `acc` may make the application build objects.
bool tooManyToSearch(AtspiAccessible* acc) {
    if (!hasState(acc, ATSPI_STATE_MANAGES_DESCENDANTS)) return false;
    GError* err = nullptr;
    const gint n = atspi_accessible_get_child_count(acc, &err);
    g_clear_error(&err);
    return n < 0 || n > kMaxManagedChildren;
}

}  // namespace

void AtspiAccessibility::noteTextReport(AtspiAccessible* source) {
    // Every keystroke reports from the focused object itself: nothing new.
    if (!source || source == focused_ || source == candidate_) return;
    if (candidate_) g_object_unref(candidate_);
    candidate_ = static_cast<AtspiAccessible*>(g_object_ref(source));
    searchPause_ = {};
}

// An object that reported typing or a caret move is where the user is, when
// it says it has the focus: the one sign of the focus from an application
// that reports no focus changes (GTK 4).
void AtspiAccessibility::adoptCandidate() {
    AtspiAccessible* c = std::exchange(candidate_, nullptr);
    if (!c) return;
    if (c != focused_ && (!focused_ || !focusedUsable_.value_or(false)) &&
        hasState(c, ATSPI_STATE_FOCUSED) && readable(c)) {
        setFocused(c);
        focusedUsable_ = true;
        return;
    }
    g_object_unref(c);
}

bool AtspiAccessibility::searchDue() {
    auto now = std::chrono::steady_clock::now();
    if (lastSearch_ != std::chrono::steady_clock::time_point{} && now - lastSearch_ < searchPause_)
        return false;
    lastSearch_ = now;
    searchPause_ =
        searchPause_ == std::chrono::milliseconds{}
            ? kSearchRetry
            : std::min(searchPause_ * 2,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kSearchRetryLongest));
    return true;
}

std::unique_ptr<Element> AtspiAccessibility::focusedElement() {
    if (!busUsable()) return nullptr;
    adoptCandidate();
    if (focused_ && !hasState(focused_, ATSPI_STATE_FOCUSED)) setFocused(nullptr);
    if (focused_ && !focusedUsable_) focusedUsable_ = readable(focused_);
    if (focused_ && !*focusedUsable_) {
        // The event named something that is not text (a window, the
        // document panel LibreOffice marks focused along with the
        // paragraph, a spreadsheet's grid). The text may lie below it, but
        // nothing is searched below an object whose children are made on
        // demand, and the search is not repeated on every read.
        if (!tooManyToSearch(focused_) && searchDue()) {
            AtspiAccessible* found = focusedIn(focused_);
            if (found && readable(found)) {
                auto searched = std::pair{lastSearch_, searchPause_};
                setFocused(found);
                focusedUsable_ = true;
                std::tie(lastSearch_, searchPause_) = searched;
            } else if (found) {
                g_object_unref(found);
            }
        }
    } else if (!focused_ && searchDue()) {
        // No event named the focus (it was there before the agent started,
        // events were dropped, the application sends none).
        if (AtspiAccessible* found = searchActiveWindow()) {
            auto searched = std::pair{lastSearch_, searchPause_};
            setFocused(found);
            focusedUsable_ = readable(found);
            std::tie(lastSearch_, searchPause_) = searched;
        }
    }
    if (!focused_) return nullptr;
    // A rich web editor is read and written in the block that holds the
    // caret, with the editing host kept for selections across blocks. A
    // one-line entry holding paragraphs is one too (a web editor marked
    // role="textbox" without aria-multiline).
    AtspiElement focused(focused_, layer_);
    const Role role = focused.role();
    if (role == Role::TextField && !focusedHoldsBlocks_)
        focusedHoldsBlocks_ = hasChildren(focused_);
    if (role == Role::TextArea || (role == Role::TextField && *focusedHoldsBlocks_)) {
        if (AtspiAccessible* holder = caretHolder(focused_)) {
            auto out = std::make_unique<AtspiElement>(holder, layer_, focused_);
            g_object_unref(holder);
            return out;
        }
    }
    return std::make_unique<AtspiElement>(focused_, layer_);
}

namespace {

// Of the focused objects found, in document order, the last one that can be
// read: applications mark containers focused along with the text inside
// them, and the text is what the user types in. Failing that, the first.
// Consumes the references in `found`; returns one of them or null.
AtspiAccessible* pickFocused(std::vector<AtspiAccessible*>& found) {
    AtspiAccessible* pick = nullptr;
    for (AtspiAccessible* acc : found)
        if (readable(acc)) pick = acc;
    if (!pick && !found.empty()) pick = found.front();
    for (AtspiAccessible* acc : found)
        if (acc != pick) g_object_unref(acc);
    found.clear();
    return pick;
}

constexpr guint kMaxFocusedMatches = 8;

struct Search {
    int budget = kMaxSearchNodes;
    std::chrono::steady_clock::time_point deadline;
    bool enterVisible = false;  // GTK 4: "showing" is not set below the frame
    std::vector<AtspiAccessible*> found;

    bool over() const {
        return budget <= 0 || found.size() >= kMaxFocusedMatches ||
               std::chrono::steady_clock::now() >= deadline;
    }
};

// Depth-first search for focused objects below `node`, over what is on
// screen. A focused object is searched further: its focused text may lie
// below it.
void findFocused(AtspiAccessible* node, Search& s, int depth) {
    if (--s.budget <= 0 || depth > 48 || s.over()) return;
    GError* err = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &err);
    if (err) {
        g_error_free(err);
        return;
    }
    if (leaf(role)) return;
    gint n = atspi_accessible_get_child_count(node, &err);
    if (err) {
        g_error_free(err);
        return;
    }
    if (isList(role) || hasState(node, ATSPI_STATE_MANAGES_DESCENDANTS))
        n = std::min(n, kMaxListChildren);
    for (gint i = 0; i < n && !s.over(); ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
        if (err || !child) {
            g_clear_error(&err);
            if (child) g_object_unref(child);
            // Not answering: the rest would wait out the same timeout.
            if (std::chrono::steady_clock::now() >= s.deadline) return;
            continue;
        }
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        auto has = [&](AtspiStateType t) { return states && atspi_state_set_contains(states, t); };
        const bool focused = has(ATSPI_STATE_FOCUSED);
        const bool managed = has(ATSPI_STATE_MANAGES_DESCENDANTS);
        const bool enter =
            (has(ATSPI_STATE_SHOWING) || focused || (s.enterVisible && has(ATSPI_STATE_VISIBLE))) &&
            (!managed || !tooManyToSearch(child));
        if (states) g_object_unref(states);
        if (focused) s.found.push_back(child);  // the list owns this reference
        if (enter) findFocused(child, s, depth + 1);
        if (!focused) g_object_unref(child);
    }
}

}  // namespace

// The focused object below `root` (not `root` itself); a new reference or null.
AtspiAccessible* AtspiAccessibility::focusedIn(AtspiAccessible* root) {
    std::vector<AtspiAccessible*> found;
    AtspiCollection* coll =
        collectionIsCheap(root) ? atspi_accessible_get_collection_iface(root) : nullptr;
    if (coll) {
        AtspiStateSet* wanted = atspi_state_set_new(nullptr);
        atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(
            wanted, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        GError* err = nullptr;
        GArray* matches = atspi_collection_get_matches(
            coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, kMaxFocusedMatches, TRUE, &err);
        g_object_unref(rule);
        g_object_unref(wanted);
        g_object_unref(coll);
        if (!err) {
            if (matches) {
                for (guint i = 0; i < matches->len; ++i) {
                    auto* acc = g_array_index(matches, AtspiAccessible*, i);
                    if (acc == root)
                        g_object_unref(acc);
                    else
                        found.push_back(acc);
                }
                g_array_free(matches, TRUE);
            }
            return pickFocused(found);
        }
        g_error_free(err);
    }
    Search s;
    s.deadline = std::chrono::steady_clock::now() + kSearchBudget;
    s.enterVisible = IsGtk4(root);
    findFocused(root, s, 0);
    return pickFocused(s.found);
}

AtspiAccessible* AtspiAccessibility::searchActiveWindow() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    GError* err = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, &err);
    g_clear_error(&err);
    for (gint a = 0; a < apps && !found; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, &err);
        g_clear_error(&err);
        if (!app) continue;
        gint windows = atspi_accessible_get_child_count(app, &err);
        if (err) {
            // Not answering: skip it rather than wait on each window.
            g_clear_error(&err);
            windows = 0;
        }
        for (gint w = 0; w < windows && !found; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &err);
            g_clear_error(&err);
            if (!window) continue;
            if (hasState(window, ATSPI_STATE_ACTIVE)) found = focusedIn(window);
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

GDBusConnection* AtspiAccessibility::sessionBus() {
    if (!session_) session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return session_;
}

namespace {

std::optional<bool> readEnabled(GDBusConnection* bus, bool autoStart) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
        nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    bool enabled = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                   g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return enabled;
}

}  // namespace

namespace {

// The program's own arguments, NUL-separated. Read through a close-on-exec
// descriptor that is closed again at once: the image started in place must
// not inherit it.
std::string ownCommandLine() {
    std::string raw;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return raw;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
}

}  // namespace

void AtspiAccessibility::restartProgram() {
    const std::string raw = ownCommandLine();
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, at, end - at);
        at = end + 1;
    }
    if (args.empty()) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    base::logLine("辅助功能总线已恢复，重新启动程序");
    g_setenv(kRestartedEnv, "1", TRUE);
    execv("/proc/self/exe", argv.data());
    // Still here: keep running blind rather than not at all, and try again later.
    g_unsetenv(kRestartedEnv);
}

bool AtspiAccessibility::isTrusted(bool prompt) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    std::optional<bool> enabled = readEnabled(bus, prompt);
    if (!enabled) return false;  // no accessibility bus to talk to
    if (*enabled || !prompt) return *enabled && connected_;
    // Linux has no permission dialog: switch the service on for this
    // session and say how to keep it on.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (reply) g_variant_unref(reply);
    g_clear_error(&err);
    if (!hintPrinted_) {
        hintPrinted_ = true;
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        base::printf("{}\n", accessibilityKeepOnHint(desktop ? desktop : ""));
    }
    return readEnabled(bus, false).value_or(false) && connected_;
}

std::optional<Point> AtspiAccessibility::pointerPosition() {
    if (!layer_) return std::nullopt;
    return layer_->pointer();
}

}  // namespace mivra::platform::linux_desktop
