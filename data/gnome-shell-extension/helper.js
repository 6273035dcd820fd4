// The bus object and what it answers: the same for every GNOME Shell
// version (kept once in the source, helper.js, between each variant's
// loading lines).

const BUS_NAME = 'io.mivra.Grammar.Shell';
const OBJECT_PATH = '/io/mivra/Grammar/Shell';
const IFACE = `<node>
  <interface name="io.mivra.Grammar.Shell">
    <method name="FocusedWindow">
      <arg type="b" direction="out" name="found"/>
      <arg type="i" direction="out" name="pid"/>
      <arg type="s" direction="out" name="client"/>
      <arg type="(iiii)" direction="out" name="buffer"/>
      <arg type="(iiii)" direction="out" name="frame"/>
    </method>
    <method name="Monitors">
      <arg type="a((iiii)(iiii)d)" direction="out" name="monitors"/>
    </method>
    <method name="Pointer">
      <arg type="i" direction="out" name="x"/>
      <arg type="i" direction="out" name="y"/>
    </method>
    <signal name="HotkeyPressed"/>
  </interface>
</node>`;
const KEY = 'open-settings';

class Helper {
    constructor(settings) {
        this._settings = settings;
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._owner = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        Main.wm.addKeybinding(KEY, this._settings, Meta.KeyBindingFlags.NONE,
            Shell.ActionMode.NORMAL | Shell.ActionMode.OVERVIEW,
            () => this._dbus.emit_signal('HotkeyPressed', null));
    }

    destroy() {
        Main.wm.removeKeybinding(KEY);
        Gio.bus_unown_name(this._owner);
        this._dbus.unexport();
        this._dbus = null;
        this._settings = null;
    }

    FocusedWindow() {
        const w = global.display.get_focus_window();
        if (!w)
            return [false, 0, '', [0, 0, 0, 0], [0, 0, 0, 0]];
        const b = w.get_buffer_rect();
        const f = w.get_frame_rect();
        const client = w.get_client_type() === Meta.WindowClientType.WAYLAND ? 'wayland' : 'x11';
        return [true, w.get_pid(), client, [b.x, b.y, b.width, b.height],
            [f.x, f.y, f.width, f.height]];
    }

    // Each monitor's geometry, work area and scale in the stage's
    // coordinates (the X root's under XWayland), the primary first.
    Monitors() {
        const display = global.display;
        const primary = display.get_primary_monitor();
        const workspace = global.workspace_manager.get_active_workspace();
        const out = [];
        for (let i = 0; i < display.get_n_monitors(); i++) {
            const g = display.get_monitor_geometry(i);
            const w = workspace.get_work_area_for_monitor(i);
            const entry = [[g.x, g.y, g.width, g.height], [w.x, w.y, w.width, w.height],
                display.get_monitor_scale(i)];
            if (i === primary)
                out.unshift(entry);
            else
                out.push(entry);
        }
        return out;
    }

    Pointer() {
        const [x, y] = global.get_pointer();
        return [x, y];
    }
}
