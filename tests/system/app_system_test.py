#!/usr/bin/python3
"""The application as a user meets it on a desktop: the real program under a
private Xvfb, with its own session bus holding stand-ins for the tray host
and the file manager (fake_desktop.py), dconf for the proxy settings, and
the real engine. The tests drive it through the tray's exported menu
(dbusmenu) and its test bridge, and read the desktop back with gsettings,
xclip and getpcaps.

The whole file runs in a network namespace of its own, so nothing the
application or its engine does reaches this machine's network.

usage: app_system_test.py <tamrix> <veltrane-core> <source dir>
"""
import asyncio
import ctypes
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
from gi.repository import Gio, GLib

TAMRIX, ENGINE, SOURCE = (sys.argv[1:4] + [None] * 3)[:3]
HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = 65534
DATA_ID = "org.tamrix.desktop"


def enter_network_namespace():
    """A fresh network namespace with loopback up, or why there is none."""
    if os.geteuid() != 0:
        return "needs root to make a network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return "unshare(CLONE_NEWNET): " + os.strerror(ctypes.get_errno())
    r = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    return None if r.returncode == 0 else "ip link set lo up: " + r.stderr.strip()


NETNS_ERROR = enter_network_namespace() if TAMRIX else "no program given"


def wait_for(what, fn, limit=60.0):
    end = time.monotonic() + limit
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """A user's session: folders, a session bus with the stand-ins, an X
    server, and the application started on them. uid is the user it all
    runs as."""

    def __init__(self, uid=0, env=None):
        self.uid = uid
        self.root = tempfile.mkdtemp(prefix="tamrix-system-")
        os.chmod(self.root, 0o755)
        self.procs = []
        for d in ("home", "data", "state", "config", "run", "app"):
            os.mkdir(os.path.join(self.root, d), 0o700)
        if uid:
            os.chown(self.root, uid, uid)
            for d in os.listdir(self.root):
                os.chown(os.path.join(self.root, d), uid, uid)
        self.data_dir = os.path.join(self.root, "data", DATA_ID)
        self.work_dir = os.path.join(self.data_dir, "work")
        self.bridge_file = os.path.join(self.root, "bridge.json")
        self.records = os.path.join(self.root, "desktop.jsonl")
        self.exe = os.path.join(self.root, "app", "tamrix")
        # A link of the program: the engine is looked up beside it.
        try:
            os.link(TAMRIX, self.exe)
        except OSError:
            shutil.copy2(TAMRIX, self.exe)
        os.symlink(ENGINE, self.path("app", "veltrane-core"))
        self.engines = set()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_STATE_HOME": self.path("state"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "TAMRIX_LOG": "veltrane_lib=debug,info",
            "VELTRANE_SENTRY_DSN": " ",
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # The web view's sandbox does not start as root in a container.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "ASAN_OPTIONS": "detect_leaks=0",
            "GSETTINGS_BACKEND": "dconf",
        }
        self.env.update(env or {})
        self.start_bus()
        self.start_x()
        self.app = None
        self.app_log = None

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def as_user(self, argv):
        if not self.uid:
            return argv
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups",
                "--inh-caps=-all"] + argv

    def spawn(self, argv, log, **kw):
        out = open(self.path(log), "ab")
        p = subprocess.Popen(self.as_user(argv), env=self.env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        out.close()
        self.procs.append(p)
        return p

    def start_bus(self):
        # The daemon's environment is what the services it starts (dconf)
        # see: the folders of this session, never the machine's own.
        address = "unix:path=" + self.path("run", "bus")
        self.spawn(["dbus-daemon", "--session", "--nofork", "--address=" + address], "bus.log")
        wait_for("the session bus", lambda: os.path.exists(self.path("run", "bus")), 20)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.spawn(["/usr/bin/python3", os.path.join(HERE, "fake_desktop.py"), address, self.records],
                   "desktop.log")
        wait_for("the desktop stand-ins", lambda: os.path.exists(self.records + ".ready"), 20)

    def start_x(self):
        r, w = os.pipe()
        # -noreset: a server whose last client leaves resets and drops the
        # clients still connecting (an application restarting itself).
        self.spawn(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                   "x.log", pass_fds=(w,))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def run(self, argv, check=True):
        r = subprocess.run(self.as_user(argv), env=self.env, capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("%s: %s" % (argv, r.stdout + r.stderr))
        return r.stdout.rstrip("\n")

    # The application.
    def start_app(self, *args):
        if os.path.exists(self.bridge_file):
            os.unlink(self.bridge_file)
        self.app = self.spawn([self.exe, "--test-bridge=" + self.bridge_file] + list(args), "app.log")
        self.wait_bridge()
        return self.app

    def wait_bridge(self):
        try:
            self.bridge = wait_for("the test bridge", lambda: self.read_json(self.bridge_file), 90)
        except AssertionError as e:
            # A restarted instance writes into the same log.
            raise AssertionError("%s\n--- app.log (end) ---\n%s\n--- the application's processes ---\n%s" %
                                 (e, self.log()[-8000:], self.where_apps_are()))

    def where_apps_are(self):
        """What each process of this run's application program is doing: its
        state, where each thread waits and, with gdb, their stacks."""
        out = []
        for d in os.listdir("/proc"):
            try:
                if not d.isdigit() or os.readlink("/proc/%s/exe" % d).split(" (deleted)")[0] != self.exe:
                    continue
                with open("/proc/%s/stat" % d) as f:
                    out.append("pid %s: %s" % (d, f.read().split(")")[-1].split()[0]))
                for t in sorted(os.listdir("/proc/%s/task" % d), key=int):
                    with open("/proc/%s/task/%s/comm" % (d, t)) as f, open("/proc/%s/task/%s/wchan" % (d, t)) as w:
                        out.append("  thread %s %s waits in %s" % (t, f.read().strip(), w.read().strip() or "-"))
                if shutil.which("gdb"):
                    r = subprocess.run(["gdb", "-batch", "-p", d, "-ex", "thread apply all bt 12"], capture_output=True,
                                       text=True, timeout=60)
                    out.append("\n".join(l for l in r.stdout.split("\n") if l.startswith(("#", "Thread"))))
            except (OSError, subprocess.SubprocessError):
                continue
        disp = self.env.get("DISPLAY", "")
        try:
            r = subprocess.run(["xdpyinfo", "-display", disp], capture_output=True, text=True, timeout=10)
            out.append("xdpyinfo: rc %s %s" % (r.returncode, (r.stdout + r.stderr)[:300]))
        except subprocess.TimeoutExpired:
            out.append("xdpyinfo: no answer in 10 s")
        num = disp.lstrip(":").split(".")[0]
        r = subprocess.run(["ss", "-xp"], capture_output=True, text=True)
        out.append("\n".join(l for l in r.stdout.split("\n") if "X11-unix/X%s" % num in l or "X%s " % num in l)[:3000])
        for d in os.listdir("/proc"):
            try:
                if d.isdigit() and os.readlink("/proc/%s/exe" % d).endswith("Xvfb"):
                    with open("/proc/%s/cmdline" % d) as f:
                        cl = f.read().replace("\0", " ")
                    with open("/proc/%s/wchan" % d) as w, open("/proc/%s/stat" % d) as st:
                        out.append("Xvfb %s [%s] %s wchan %s" % (d, cl[:80], st.read().split(")")[-1].split()[0], w.read()))
            except OSError:
                continue
        return "\n".join(out) or "none running"

    @staticmethod
    def read_json(path):
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def log(self):
        with open(self.path("app.log"), errors="replace") as f:
            return f.read()

    def call(self, cmd, args=None):
        """One command over the test bridge: (ok, value)."""

        async def go():
            async with websockets.connect(self.bridge["ws"], origin=self.bridge["url"].rstrip("/")) as ws:
                await ws.send(json.dumps({"id": 1, "cmd": cmd, "args": args or {}}))
                while True:
                    m = json.loads(await asyncio.wait_for(ws.recv(), 60))
                    if m.get("id") == 1:
                        return m["ok"], m.get("value", m.get("error"))

        return asyncio.run(go())

    def value(self, cmd, args=None):
        ok, v = self.call(cmd, args)
        if not ok:
            raise AssertionError("%s: %s" % (cmd, v))
        return v

    def start_engine(self, port):
        os.makedirs(self.work_dir, exist_ok=True)
        with open(os.path.join(self.work_dir, "subscribe.yaml"), "w") as f:
            f.write("mode: rule\nlog-level: info\nmixed-port: %d\nrules:\n  - MATCH,DIRECT\n" % port)
        if self.uid:
            os.chown(os.path.join(self.work_dir, "subscribe.yaml"), self.uid, self.uid)
        # A start that gives up (its readiness limit is 3 s, which a
        # sanitizer build on a loaded machine can miss four times in a row)
        # is asked for again.
        for _ in range(8):
            self.value("kernel_start")
            wait_for("the engine", lambda: self.value("kernel_status")["state"] in ("running", "failed"), 90)
            if self.value("kernel_status")["state"] == "running":
                break
        else:
            raise AssertionError("the engine did not run: %s" % self.value("kernel_status"))
        # The engine answers before its listeners are up.
        wait_for("the engine's listener",
                 lambda: self.value("kernel_api_configs").get("mixed-port") == port, 60)
        pid = self.value("kernel_status")["pid"]
        self.engines.add(pid)
        return pid

    # The tray, as the desktop's tray host sees it.
    def bus(self):
        return Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def desktop_records(self, call):
        out = []
        if os.path.exists(self.records):
            with open(self.records) as f:
                out = [json.loads(l) for l in f if l.strip()]
        return [r for r in out if r["call"] == call]

    def tray_item(self):
        """The last registered item's name and path."""
        items = wait_for("the tray icon", lambda: self.desktop_records("RegisterStatusNotifierItem"), 60)
        return items[-1]["name"], items[-1]["path"]

    def tray_call(self, path, iface, method, params):
        name, _ = self.tray_item()
        return self.bus().call_sync(name, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 10000,
                                    None).unpack()

    def tray_properties(self):
        _, path = self.tray_item()
        return self.tray_call(path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]

    def menu(self):
        """The menu as (label or "-", properties, children) trees."""
        path = self.tray_properties()["Menu"]
        layout = self.tray_call(path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])))[1]

        def walk(node):
            ident, props, children = node
            label = "-" if props.get("type") == "separator" else props.get("label")
            return {"id": ident, "label": label, "props": props, "children": [walk(c) for c in children]}

        return walk(layout)["children"]

    def click(self, label):
        def find(nodes):
            for n in nodes:
                if n["label"] == label:
                    return n
                found = find(n["children"])
                if found:
                    return found
            return None

        item = find(self.menu())
        assert item, label
        path = self.tray_properties()["Menu"]
        self.tray_call(path, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))

    def gsettings(self, schema, key):
        return self.run(["gsettings", "get", schema, key])

    def instances(self):
        """Pids of the application started from this session's link."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % pid) == self.exe:
                    out.append(int(pid))
            except OSError:
                pass
        return out

    def close(self):
        # The engine and the application first, while the bus and the
        # display are still there.
        try:
            self.call("kernel_stop")
        except Exception:
            pass
        for pid in self.engines:
            try:
                if os.readlink("/proc/%d/exe" % pid) == os.path.realpath(self.path("app", "veltrane-core")):
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for pid in self.instances():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for("the application to end", lambda: not self.instances(), 30)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def skip_reason(*programs):
    if NETNS_ERROR:
        return NETNS_ERROR
    for p in programs:
        if not shutil.which(p):
            return p + " is missing"
    return None


class Tray(unittest.TestCase):
    """The tray through its exported menu; takeovers in dry-run mode, so the
    status follows the kind without the desktop's settings changing."""

    def setUp(self):
        why = skip_reason("Xvfb", "dbus-daemon", "xclip", "xwininfo")
        if why:
            self.skipTest(why)
        self.d = Desktop(env={"VELTRANE_TAKEOVER": "dry"})
        self.addCleanup(self.d.close)
        self.d.start_app()

    def test_menu_status_actions_and_lightweight_quit(self):
        d = self.d
        menu = d.menu()
        self.assertEqual([n["label"] for n in menu], [
            "未连接", "-", "连接", "显示主窗口", "-", "开机自启动", "-", "打开目录", "复制环境变量", "-",
            "轻量模式", "重启应用", "退出应用"])
        self.assertIs(menu[0]["props"].get("enabled"), False)
        for n in menu[1:]:
            self.assertNotEqual(n["props"].get("enabled"), False, n["label"])
        # The default settings start with the system: the check mark is set.
        self.assertEqual(menu[5]["props"].get("toggle-type"), "checkmark")
        self.assertEqual(menu[5]["props"].get("toggle-state"), 1)
        self.assertEqual(menu[7]["props"].get("children-display"), "submenu")
        self.assertEqual([c["label"] for c in menu[7]["children"]], ["应用目录", "工作目录", "内核目录", "日志目录"])
        props = d.tray_properties()
        self.assertEqual(props["Title"], "TAMRIX · 未连接")
        self.assertTrue(props["IconName"].endswith("-idle.png"), props["IconName"])

        # The file manager is asked to show the application-data folder.
        d.click("应用目录")
        shown = wait_for("ShowItems", lambda: d.desktop_records("ShowItems"), 20)
        self.assertEqual(shown[0]["uris"], ["file://" + d.data_dir])

        # The proxy lines on the clipboard: before any sync and with no
        # engine running, the engine section's port; without one, nothing
        # is copied and the log says why.
        def clipboard():
            return d.run(["xclip", "-o", "-selection", "clipboard"], check=False)

        d.click("复制环境变量")
        wait_for("the copy's failure", lambda: "tray: copy env vars failed" in d.log(), 20)
        self.assertIn("connect first", d.log())
        for port, section in ((7890, {"mixedPort": 7890}),):
            d.value("config_save_section", {"name": "kelvan", "value": section})
            d.click("复制环境变量")
            lines = "\n".join(f % port for f in ("http_proxy=http://127.0.0.1:%d", "https_proxy=http://127.0.0.1:%d",
                                                 "all_proxy=socks5://127.0.0.1:%d"))
            wait_for("the clipboard", lambda: clipboard() == lines, 20)
            # xclip adds nothing: the text has no line feed at its end.
            raw = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=d.env, capture_output=True).stdout
            self.assertEqual(raw, lines.encode())

        # "idle" while TUN is active shows the TUN row; "Tun" is refused.
        engine = d.start_engine(free_port())
        self.assertTrue(d.call("takeover_apply", {"kind": "tun"})[0])
        self.assertEqual(d.call("tray_set_status", {"status": "idle"}), (True, None))
        menu = d.menu()
        self.assertEqual((menu[0]["label"], menu[2]["label"]), ("TUN 模式运行中", "断开连接"))
        props = d.tray_properties()
        self.assertEqual(props["Title"], "TAMRIX · TUN 模式运行中")
        self.assertTrue(props["IconName"].endswith("-tun.png"), props["IconName"])
        ok, err = d.call("tray_set_status", {"status": "Tun"})
        self.assertFalse(ok)
        self.assertIn("idle", err)
        self.assertIn("sysProxy", err)
        self.assertEqual(d.menu()[0]["label"], "TUN 模式运行中")

        # Lightweight mode: the window goes, and exit requests are refused.
        def windows():
            return d.run(["xwininfo", "-root", "-tree"], check=False).count('"TAMRIX"')

        self.assertGreater(wait_for("the main window", windows, 30), 0)
        d.click("轻量模式")
        wait_for("the lightweight log line", lambda: "tray: entered lightweight mode (window destroyed)" in d.log(), 20)
        wait_for("the window to go", lambda: windows() == 0, 20)
        d.app.send_signal(signal.SIGTERM)
        # A command that runs on the main thread answers after the signal
        # was dispatched there.
        self.assertIsNone(d.value("set_menu_language", {"lang": "en-US"}))
        self.assertIsNone(d.app.poll())

        # Its quit clears the kind the tray shows, stops the engine, exits 0.
        d.click("退出应用")
        self.assertEqual(d.app.wait(60), 0)
        log = d.log()
        self.assertIn("takeover[dry-run]: clear is a no-op kind=Tun", log)
        wait_for("the engine to end", lambda: not alive(engine), 20)



class Icons(unittest.TestCase):
    def test_each_icon_holds_five_images(self):
        if not shutil.which("icotool"):
            self.skipTest("icotool is missing (icoutils)")
        for name in ("idle", "sysproxy", "tun"):
            ico = os.path.join(SOURCE, "app", "tray", "icons", name + ".ico")
            self.assertEqual(os.path.getsize(ico), 34494)
            listing = subprocess.run(["icotool", "-l", ico], capture_output=True, text=True, check=True).stdout.split("\n")
            listing = [l for l in listing if l]
            self.assertEqual([l.split("--width=")[1].split()[0] for l in listing], ["64", "48", "32", "24", "16"])
            self.assertTrue(all("--bit-depth=32" in l for l in listing), listing)


class CrashPath(unittest.TestCase):
    """A system proxy left pointing at the engine by a run that did not end
    cleanly is cleared by the next start."""

    def setUp(self):
        why = skip_reason("Xvfb", "dbus-daemon", "gsettings")
        if why:
            self.skipTest(why)
        self.d = Desktop()
        self.addCleanup(self.d.close)
        if self.d.run(["gsettings", "writable", "org.gnome.system.proxy", "mode"], check=False) != "true":
            self.skipTest("no writable org.gnome.system.proxy (gsettings-desktop-schemas, dconf-gsettings-backend)")

    def apply(self, port):
        d = self.d
        engine = d.start_engine(port)
        ok, session = d.call("takeover_apply", {"kind": "sysProxy"})
        self.assertTrue(ok, session)
        self.assertEqual(d.gsettings("org.gnome.system.proxy", "mode"), "'manual'")
        self.assertEqual(d.gsettings("org.gnome.system.proxy.http", "port"), str(port))
        record = os.path.join(d.data_dir, "sysproxy-restore.json")
        self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600)
        return engine

    def test_kill_then_start_and_tray_restart_give_none(self):
        d = self.d
        port = free_port()
        d.start_app()
        engine = self.apply(port)
        d.app.kill()
        d.app.wait()
        self.assertEqual(d.gsettings("org.gnome.system.proxy", "mode"), "'manual'")

        d.start_app()
        wait_for("the start-up clear", lambda: d.gsettings("org.gnome.system.proxy", "mode") == "'none'", 60)
        # The engine the killed run left is ended (by this start's reaper).
        wait_for("the left engine to end", lambda: not alive(engine), 30)

        # The tray's restart: this instance ends and a new one takes over.
        self.apply(port)
        first = d.app
        os.unlink(d.bridge_file)
        d.click("重启应用")
        self.assertEqual(first.wait(60), 0)
        d.wait_bridge()
        wait_for("the clear after the restart", lambda: d.gsettings("org.gnome.system.proxy", "mode") == "'none'", 60)
        self.assertEqual(d.value("takeover_get_active"), "none")


class ElevatedEngine(unittest.TestCase):
    """An instance of an ordinary user over an engine program that holds the
    TUN capability, as the grant leaves it."""

    def setUp(self):
        why = skip_reason("Xvfb", "dbus-daemon", "setpriv", "setcap", "getcap", "getpcaps")
        if why:
            self.skipTest(why)
        self.d = Desktop(uid=NOBODY)
        self.addCleanup(self.d.close)
        engine = os.path.join(self.d.root, "app", "veltrane-core")
        os.unlink(engine)
        # A copy: the build's own engine never gets a capability.
        shutil.copy2(ENGINE, engine)
        os.chmod(engine, 0o755)
        r = subprocess.run(["setcap", "cap_net_admin,cap_net_raw=ep", engine], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("file capabilities cannot be set here: " + r.stderr.strip())
        self.engine = engine

    def test_answers_and_the_engine_runs_with_the_capability(self):
        d = self.d
        self.assertEqual(d.run(["getcap", self.engine]), self.engine + " cap_net_admin,cap_net_raw=ep")
        d.start_app("--resume-tun")
        self.assertEqual(os.stat("/proc/%d" % d.app.pid).st_uid, NOBODY)
        self.assertEqual(d.value("tun_needs_elevation"), False)
        self.assertEqual(d.value("should_resume_tun"), True)
        pid = d.start_engine(free_port())
        self.assertEqual(os.stat("/proc/%d" % pid).st_uid, NOBODY)
        self.assertIn("cap_net_admin,cap_net_raw=ep", d.run(["getpcaps", str(pid)]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
