// KWin script of mivra-grammar: tells the agent, whenever it changes, where
// the active window is, where the screens are and where the pointer is. A
// KWin script cannot answer D-Bus calls, so it calls into the agent instead;
// the agent writes its own bus name into `agent` before loading it.
var agent = "AGENT_BUS_NAME";
var watched = null;
var pointerTimer = null;

function box(r) {
    if (!r) return [0, 0, 0, 0];
    return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
}

function windowInfo(w) {
    if (!w) return null;
    return {
        pid: w.pid,
        frame: box(w.frameGeometry),
        // The surface with any shadow the client draws: where a Wayland
        // client's own coordinates begin.
        buffer: box(w.bufferGeometry),
        // KWin::X11Window for XWayland clients, KWin::XdgToplevelWindow and
        // others for Wayland ones.
        x11: String(w).indexOf("X11") >= 0
    };
}

function screens() {
    var out = [];
    for (var i = 0; i < workspace.numScreens; ++i) {
        out.push({
            frame: box(workspace.clientArea(KWin.ScreenArea, i, workspace.currentDesktop)),
            work: box(workspace.clientArea(KWin.MaximizeArea, i, workspace.currentDesktop))
        });
    }
    return out;
}

function send(what) {
    var c = workspace.cursorPos;
    what.pointer = [c.x, c.y];
    callDBus(agent, "/io/mivra/Grammar/KWin", "io.mivra.Grammar.KWin", "Update",
             JSON.stringify(what));
}

function reportAll() {
    send({window: windowInfo(workspace.activeClient), screens: screens()});
}

function reportWindow() {
    send({window: windowInfo(workspace.activeClient)});
}

function activated(w) {
    if (watched) watched.frameGeometryChanged.disconnect(reportWindow);
    watched = w;
    if (w) w.frameGeometryChanged.connect(reportWindow);
    reportWindow();
}

workspace.clientActivated.connect(activated);
workspace.numberScreensChanged.connect(reportAll);
workspace.screenResized.connect(reportAll);
workspace.virtualScreenGeometryChanged.connect(reportAll);

// The pointer moves many times a second: at most one report per 100 ms, the
// latest position.
if (typeof QTimer !== "undefined") {
    pointerTimer = new QTimer();
    pointerTimer.singleShot = true;
    pointerTimer.interval = 100;
    pointerTimer.timeout.connect(function () { send({}); });
    workspace.cursorPosChanged.connect(function () {
        if (!pointerTimer.active) pointerTimer.start();
    });
}

activated(workspace.activeClient);
reportAll();
