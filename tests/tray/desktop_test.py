#!/usr/bin/python3
"""The window program on a real desktop session: this script plays the panel (the
StatusNotifierWatcher) and the notification server on the session bus, starts the program and
checks its tray item, its menu, its toasts, that "Open" in the menu shows the window once its page
has painted (with a screenshot), the hand-over of a second instance, and that planted files
neither silence it nor get written through.

Run under a display and a session bus of its own:
    run_desktop_test.sh PROGRAM OUTPUT_DIR
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
NOTIFICATIONS = "org.freedesktop.Notifications"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"
TIMEOUT = 60.0  # generous: a loaded machine

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
context = GLib.MainContext.default()
failures = []


def check(condition, what):
    if condition:
        print("ok  ", what, flush=True)
    else:
        print("FAIL", what, flush=True)
        failures.append(what)


def wait_for(predicate, what, timeout=TIMEOUT):
    """Runs the main loop until predicate() holds; false after the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        GLib.timeout_add(50, lambda: False)
        context.iteration(True)
    check(False, "in time: " + what)
    return None


class Watcher(dbus.service.Object):
    def __init__(self):
        self.items = []
        self.known = set()
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((str(sender), str(path)))
        self.StatusNotifierItemRegistered(str(sender) + str(path))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


class Notifications(dbus.service.Object):
    def __init__(self):
        self.toasts = []
        self.name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(self.name, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.toasts.append({"app": str(app_name), "summary": str(summary), "body": str(body),
                            "hints": {str(k): str(v) for k, v in hints.items()}})
        return dbus.UInt32(len(self.toasts))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test panel", "wendrel", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


class Program:
    """The window program as a child process; its standard error is collected line by line."""

    def __init__(self, program, env, args=()):
        self.lines = []
        self.process = subprocess.Popen([program, *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def count(self, text):
        return sum(1 for line in self.lines if text in line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.reader.join(TIMEOUT)  # every line it wrote is read
        return code


def write_status(state_dir, status):
    path = os.path.join(state_dir, "status.json")
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(status, out)
    os.replace(path + ".tmp", path)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def ready_layout(item_menu, what):
    """The menu's layout once its object answers: the item can reach the watcher before its menu
    is on the bus."""
    got = []

    def answered():
        try:
            got.append(layout(item_menu))
            return True
        except dbus.exceptions.DBusException:
            return False
    wait_for(answered, what)
    return got[-1] if got else []


def layout(item_menu):
    """The menu as nested dicts: label, enabled, type, children."""
    _, root = item_menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)

    def walk(node):
        node_id, props, children = node
        return {"id": int(node_id),
                "label": str(props.get("label", "")),
                "enabled": bool(props.get("enabled", True)),
                "visible": bool(props.get("visible", True)),
                "type": str(props.get("type", "standard")),
                "children": [walk(child) for child in children]}

    return [entry for entry in walk(root)["children"] if entry["visible"]]


def shown_label(label):
    """The label as a panel shows it: "__" is one "_", a single "_" marks the access key."""
    out, i = "", 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out += "_"
                i += 2
                continue
            i += 1
            continue
        out += label[i]
        i += 1
    return out


def window_log(data_home):
    """The lines of the window's own log (written while the state folder has `logging-on`)."""
    try:
        with open(os.path.join(data_home, "Wendrel", "window.log"), encoding="utf-8") as f:
            return [line.split(" ", 1)[1].rstrip("\n") for line in f if " " in line]
    except FileNotFoundError:
        return []


def window_viewable():
    """Where the window titled "Wendrel" is on the screen (x, y, width, height), or None while
    no such window is on it."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[1] == '"Wendrel":':
            info = subprocess.run(["xwininfo", "-id", fields[0]], capture_output=True, text=True)
            if "Map State: IsViewable" not in info.stdout:
                continue
            values = {}
            for entry in info.stdout.splitlines():
                name, _, value = entry.strip().partition(":")
                values[name] = value.strip()
            return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                    int(values["Width"]), int(values["Height"]))
    return None


def screenshot(path, area):
    """The screen's `area` (x, y, width, height) as a PNG; the colours it holds (a sample), to
    tell a drawn page from an empty frame."""
    Gdk.init([])
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, *area)
    shot.savev(path, "png", [], [])
    pixels, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    colours = set()
    for y in range(0, shot.get_height(), 4):
        for x in range(0, shot.get_width(), 4):
            at = y * stride + x * channels
            colours.add(bytes(pixels[at:at + 3]))
    return colours


def base_env(runtime_dir, state_dir, config_home):
    env = dict(os.environ)
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "WENDREL_LANG", "WENDREL_NOTIFY"):
        env.pop(name, None)
    env.update({"XDG_RUNTIME_DIR": runtime_dir, "WENDREL_STATE_DIR": state_dir,
                "XDG_CONFIG_HOME": config_home, "XDG_CACHE_HOME": os.path.join(config_home, "cache"),
                "USER": "tester", "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
                "XDG_DATA_HOME": os.path.join(config_home, "data"),
                # The window shows on its page's first paint alone, however slow the machine.
                "WENDREL_PAINT_FALLBACK_MS": "600000"})
    return env


def item_of(watcher, program):
    """The tray item of the program: the first one registered from a bus name that registered
    none before (an item registers again when the panel asks)."""
    def find():
        for sender, path in watcher.items:
            if sender not in watcher.known:
                owner = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                pid = owner.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus")
                if pid == program.process.pid:
                    watcher.known.add(sender)
                    return (sender, path)
        return None
    found = wait_for(find, "the tray item registers")
    return bus.get_object(*found) if found else None


def main():
    program, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    watcher = Watcher()
    notifications = Notifications()
    work = tempfile.mkdtemp(prefix="wendrel-desktop-")
    try:
        run(program, out_dir, work, watcher, notifications)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def run(program, out_dir, work, watcher, notifications):
    runtime_dir = os.path.join(work, "run")
    os.mkdir(runtime_dir, 0o700)
    state_dir = os.path.join(work, "state")
    os.mkdir(state_dir)
    config_home = os.path.join(work, "config")
    env = base_env(runtime_dir, state_dir, config_home)
    data_home = env["XDG_DATA_HOME"]
    # The window writes its log while the service's logging is on.
    with open(os.path.join(state_dir, "logging-on"), "w"):
        pass
    write_status(state_dir, {"state": "connected", "name": "pc-7", "portal": "https://portal.example",
                             "active_tunnels": []})

    # The autostart switches of the command line.
    entry = os.path.join(config_home, "autostart", "wendrel-tray.desktop")
    done = subprocess.run([program, "install-autostart"], env=env, timeout=TIMEOUT, capture_output=True)
    check(done.returncode == 0 and done.stderr == b"", "install-autostart succeeds silently")
    with open(entry, encoding="utf-8") as f:
        check('Exec="' + os.path.realpath(program) + '"\n' in f.read(), "the entry starts this program")
    done = subprocess.run([program, "uninstall-autostart"], env=env, timeout=TIMEOUT, capture_output=True)
    check(done.returncode == 0 and not os.path.exists(entry), "uninstall-autostart removes it")
    blocked = dict(env, XDG_CONFIG_HOME=os.path.join(work, "blocked"))
    with open(os.path.join(work, "blocked"), "w"):
        pass
    done = subprocess.run([program, "install-autostart"], env=blocked, timeout=TIMEOUT, capture_output=True)
    check(done.returncode == 1 and done.stderr.startswith(b"Wendrel: ") and b"(os error " in done.stderr,
          "a failed switch says why: " + repr(done.stderr))

    first = Program(program, env)
    item = item_of(watcher, first)
    if item is None:
        first.stop()
        return
    props = item.GetAll(ITEM, dbus_interface=PROPERTIES)
    check(props["Title"] == "Wendrel: connected, pc-7", "title is the tooltip: " + props["Title"])
    check(props["IconName"] == "wendrel-state-0", "icon of the connected state: " + props["IconName"])
    icon_file = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    check(png_size(icon_file) == (32, 32), "the icon file is a 32 px PNG")
    shutil.copy(icon_file, os.path.join(out_dir, "tray-item-connected.png"))

    menu = bus.get_object(item.bus_name, props["Menu"])
    entries = ready_layout(menu, "the menu is on the bus")
    labels = [shown_label(e["label"]) if e["type"] != "separator" else "|" for e in entries]
    check(labels[1:9] == ["|", "Status: connected", "Connected now: 0", "|", "Open Tarnwick portal",
                          "Open log folder", "|", "Quit tray"], "menu: " + repr(labels))
    check(len(entries) == 10 and labels[0] and labels[9], "menu has open and stop items")
    check([e["enabled"] for e in entries if e["type"] != "separator"]
          == [True, False, True, True, True, True, True], "which items act")
    check([shown_label(c["label"]) for c in entries[3]["children"]] == ["—"],
          "no tunnel: one dash in the submenu")

    # A tunnel opens: one toast, and the menu lists it.
    write_status(state_dir, {"state": "connected", "name": "pc-7", "portal": "https://portal.example",
                             "active_tunnels": [{"user": "ana_b", "target": "db1",
                                                 "since": "2025-03-01T09:41:07Z"}]})
    if wait_for(lambda: notifications.toasts, "the toast of an opened tunnel"):
        toast = notifications.toasts[0]
        check(toast["summary"] == "Wendrel" and toast["body"] == "ana_b connected to db1",
              "toast title and body: " + repr(toast))
        check(toast["app"] == "Wendrel", "toast application name")
        check(toast["hints"].get("desktop-entry") == "Pellandor.Wendrel", "desktop-entry hint")

    def submenu_lines():
        entries = layout(menu)
        return [shown_label(c["label"]) for c in entries[3]["children"]] if len(entries) > 3 else []

    lines = wait_for(lambda: submenu_lines() == ["ana_b → db1, 09:41"] and submenu_lines(),
                     "the menu lists the tunnel")
    check(lines == ["ana_b → db1, 09:41"], "tunnel line shown as written: " + repr(submenu_lines()))

    # The agent goes offline and the tunnel closes: new icon and title, a second toast.
    write_status(state_dir, {"state": "offline", "name": "pc-7", "active_tunnels": []})
    wait_for(lambda: item.Get(ITEM, "IconName", dbus_interface=PROPERTIES) == "wendrel-state-2",
             "the offline icon")
    check(item.Get(ITEM, "Title", dbus_interface=PROPERTIES) == "Wendrel: offline, pc-7",
          "title follows the state")
    if wait_for(lambda: len(notifications.toasts) >= 2, "the toast of a closed tunnel"):
        check(notifications.toasts[1]["body"] == "ana_b disconnected from db1", "closing toast")
    offline_icon = os.path.join(props["IconThemePath"], "wendrel-state-2.png")
    shutil.copy(offline_icon, os.path.join(out_dir, "tray-item-offline.png"))

    # "Open" from the panel's menu: the window is built hidden, its page says "ready" and then
    # "painted", and only then does the window show.
    check(window_viewable() is None, "no window before it is opened")
    open_item = layout(menu)[0]
    menu.Event(dbus.Int32(open_item["id"]), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(0), dbus_interface=MENU)
    painted = "(the page painted its first state)"
    wait_for(lambda: any(painted in line for line in window_log(data_home)),
             "the window shows on the page's first paint")
    log = window_log(data_home)
    check(any(line.startswith("window created hidden in ") for line in log),
          "the window was created hidden: " + repr(log))
    check(not any("fallback" in line for line in log), "shown by the page, not the fallback")
    area = wait_for(window_viewable, "the window is on the screen")
    if area:
        # The display may take a moment to show what the web view drew.
        shot = os.path.join(out_dir, "window-from-tray.png")
        wait_for(lambda: len(screenshot(shot, area)) > 8, "the window shows a drawn page")

    def shown_again():
        return sum(1 for line in window_log(data_home) if "window shown again" in line)

    # A second instance hands over and ends at once; the first one shows its window again.
    again = shown_again()
    second = subprocess.run([program, "--open"], env=env, timeout=TIMEOUT, capture_output=True)
    check(second.returncode == 0, "second instance with --open exits 0: " + repr(second.stderr[-3000:]))
    check(first.process.poll() is None, "the first instance runs: " + "\n".join(first.lines[-40:]))
    wait_for(lambda: shown_again() > again, "the first instance shows its window")
    check(sum(1 for line in window_log(data_home) if line.startswith("window created")) == 1,
          "the window is kept, not built again")
    quiet = subprocess.run([program], env=env, timeout=TIMEOUT, capture_output=True)
    check(quiet.returncode == 0, "second instance without --open exits 0")
    check(not os.path.exists(os.path.join(runtime_dir, "wendrel-tray-tester.open")),
          "no marker left behind")

    # "Quit tray" from the panel's menu reaches the program, which asks in its window first.
    quit_item = next(e for e in layout(menu) if shown_label(e["label"]) == "Quit tray")
    again = shown_again()
    menu.Event(dbus.Int32(quit_item["id"]), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(0), dbus_interface=MENU)
    wait_for(lambda: shown_again() > again, "the quit item asks in the window")
    check(first.process.poll() is None, "the program waits for the answer")

    code = first.stop()
    check(code == 0, f"ends with exit code 0 on a stop signal (got {code}): " + "\n".join(first.lines[-40:]))
    # The menu was rebuilt as the tunnels came and went, the window opened and hid: the toolkit
    # found nothing amiss.
    criticals = [line for line in first.lines if "-CRITICAL **" in line]
    check(not criticals, "no critical warnings from the toolkit: " + repr(criticals))
    wait_for(lambda: item.bus_name not in [str(n) for n in bus.list_names()], "the item leaves the bus")

    # Entries planted in a folder others may write: the program uses its own folder instead,
    # writes nothing through them and still runs.
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    victim = os.path.join(work, "victim")
    with open(victim, "w") as f:
        f.write("precious")
    os.symlink(victim, os.path.join(shared, "wendrel-tray-tester.lock"))
    os.symlink(victim, os.path.join(shared, "wendrel-tray-tester.open"))
    planted = Program(program, dict(env, XDG_RUNTIME_DIR=shared))
    planted_item = item_of(watcher, planted)
    check(planted_item is not None, "runs despite planted links")
    if planted_item is not None:
        # "Quit tray" before the window was ever opened: the window is built for the question
        # and shows, as always, once its page has painted.
        def painted_count():
            return sum(1 for line in window_log(data_home) if painted in line)
        before = painted_count()
        planted_menu = bus.get_object(planted_item.bus_name,
                                      planted_item.Get(ITEM, "Menu", dbus_interface=PROPERTIES))
        planted_entries = ready_layout(planted_menu, "the planted instance's menu is on the bus")
        quit_item = next(e for e in planted_entries if shown_label(e["label"]) == "Quit tray")
        planted_menu.Event(dbus.Int32(quit_item["id"]), "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(0), dbus_interface=MENU)
        wait_for(lambda: painted_count() > before, "the question's window shows on its first paint")
    second = Program(program, dict(env, XDG_RUNTIME_DIR=shared), ["--open"])
    try:
        code = second.process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        code = second.stop()
    check(code == 0, "the second instance finds the first one's folder")
    code = planted.stop()
    check(code == 0, f"ends cleanly (got {code}): " + "\n".join(planted.lines[-40:]))
    with open(victim) as f:
        check(f.read() == "precious", "the linked file is untouched")

    # A lock file of another user in the runtime folder does not silence the program.
    if os.geteuid() != 0:
        print("skip: a lock file of another user needs root to plant", flush=True)
        return
    lock = os.path.join(runtime_dir, "wendrel-tray-tester.lock")
    if os.path.exists(lock):
        os.remove(lock)
    with open(lock, "w"):
        pass
    os.chown(lock, 4343, 4343)
    os.chmod(lock, 0)
    foreign = Program(program, env)
    check(item_of(watcher, foreign) is not None, "runs despite a foreign lock file")
    code = foreign.stop()
    check(code == 0, f"ends cleanly (got {code}): " + "\n".join(foreign.lines[-40:]))


if __name__ == "__main__":
    sys.exit(main())
