#!/usr/bin/env python3
"""The installable Quillbox as an administrator and a user meet it.

InstalledFiles: what `cmake --install` lays out, checked by the desktop's and systemd's own
validators. DebianPackage: the .deb made by cpack, installed with the real dpkg on a throwaway
overlay of this computer (installed_system.sh), then used there: the server through its link,
the service's user and folder, the desktop program on an X server, upgrade, removal and purge.

ctest runs each class (label "package") with QB_BUILD_DIR, QB_SOURCE_DIR, QB_PREFIX and
QB_APP_ID set; QB_DEB names a package made elsewhere instead of one made here with cpack.
Run as root: it mounts and makes namespaces. `package_test.py --gui DATA_HOME` is the part that
runs inside an installed system under an X server and prints what it saw as JSON."""
import glob
import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QB_BUILD_DIR", "")
SOURCE = os.environ.get("QB_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PREFIX = os.environ.get("QB_PREFIX", "/usr")
APP_ID = os.environ.get("QB_APP_ID", "org.quillbox.Quillbox")
HOSTING = os.environ.get("QB_HOSTING") == "1"
SERVICE_USER = "quillbox-server"
SYSTEM_DATA = "/var/lib/quillbox-server"
UNIT = "quillbox-server.service"

# Installed paths (relative to the prefix) and what each must be. The programs find assets/
# and server/ beside the desktop program's own file, so those three keep their places.
LAYOUT = [
    ("lib/quillbox/Quillbox", "program"),
    ("lib/quillbox/assets/quillbox-256.png", "file"),
    ("lib/quillbox/server/QuillboxServer", "program"),
    ("share/applications/%s.desktop" % APP_ID, "file"),
    ("share/metainfo/%s.metainfo.xml" % APP_ID, "file"),
    ("lib/systemd/system/" + UNIT, "file"),
    ("lib/sysusers.d/quillbox-server.conf", "file"),
    ("lib/tmpfiles.d/quillbox-server.conf", "file"),
    ("share/man/man1/quillbox.1.gz", "file"),
    ("share/man/man1/quillbox-server.1.gz", "file"),
]
LINKS = [("bin/quillbox", "lib/quillbox/Quillbox"),
         ("bin/quillbox-server", "lib/quillbox/server/QuillboxServer")]
ICON_SIZES_NEEDED = {16, 24, 32, 48, 64, 128, 256}


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def in_system(scratch, cmd, timeout=120, env=None):
    """cmd on the throwaway overlay of this computer kept in scratch (see installed_system.sh)."""
    return run(["unshare", "--mount", "--net", "--propagation", "private",
                os.path.join(HERE, "installed_system.sh"), scratch] + cmd, timeout=timeout, env=env)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLBOX_SERVER_DATA", "DESTDIR")}
    env.update(extra)
    return env


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def unit_settings(path):
    settings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def server_version(program):
    done = run([program, "--version"])
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


class InstalledFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qb-install-")
        done = run(["cmake", "--install", BUILD], env=clean_env(DESTDIR=cls.tmp.name))
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        cls.usr = cls.tmp.name + PREFIX

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.usr, relative)

    def test_layout_and_command_links(self):
        for relative, kind in LAYOUT:
            with self.subTest(relative):
                mode = os.lstat(self.path(relative)).st_mode
                self.assertTrue(stat.S_ISREG(mode))
                if kind == "program":
                    self.assertTrue(mode & stat.S_IXOTH)
        for link, target in LINKS:
            with self.subTest(link):
                text = os.readlink(self.path(link))
                # Relative, so the tree works wherever it is unpacked (DESTDIR, package staging).
                self.assertFalse(os.path.isabs(text), text)
                self.assertEqual(os.path.realpath(self.path(link)), os.path.realpath(self.path(target)))

    def test_icon_theme_has_quillbox_at_its_sizes(self):
        found = {}
        for icon in glob.glob(self.path("share/icons/hicolor/*/apps/quillbox.png")):
            folder = os.path.basename(os.path.dirname(os.path.dirname(icon)))
            found[folder] = png_size(icon)
        self.assertTrue(ICON_SIZES_NEEDED <= {int(f.split("x")[0]) for f in found}, sorted(found))
        for folder, (width, height) in found.items():
            with self.subTest(folder):
                self.assertEqual(folder, "%dx%d" % (width, height))

    def test_desktop_entry_and_appstream_data_validate(self):
        entry_file = self.path("share/applications/%s.desktop" % APP_ID)
        done = run(["desktop-file-validate", entry_file])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout + done.stderr, r"(error|warning):")
        done = run(["appstreamcli", "validate", "--no-net", self.path("share/metainfo/%s.metainfo.xml" % APP_ID)])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        entry = desktop_entry(entry_file)
        # The sign-in entry of a hosting computer names the icon "quillbox" too.
        self.assertEqual(entry["Icon"], "quillbox")
        self.assertTrue(os.path.exists(self.path("bin/" + entry["Exec"].split()[0])))
        with open(self.path("share/metainfo/%s.metainfo.xml" % APP_ID), encoding="utf-8") as f:
            metainfo = f.read()
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, metainfo)
        release = re.search(r'<release version="([^"]+)"', metainfo).group(1)
        self.assertEqual(release, server_version(self.path("bin/quillbox-server")))

    def test_manual_pages_render_and_cover_the_command_line(self):
        for page in ("quillbox.1.gz", "quillbox-server.1.gz"):
            with self.subTest(page):
                with gzip.open(self.path("share/man/man1/" + page), "rt", encoding="utf-8") as f:
                    source = f.read()
                done = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
        with gzip.open(self.path("share/man/man1/quillbox-server.1.gz"), "rt", encoding="utf-8") as f:
            page = f.read().replace("\\-", "-")
        program = self.path("bin/quillbox-server")
        helps = run([program, "--help"]).stdout + run([program, "run", "--help"]).stdout
        commands = re.findall(r"^  ([a-z]+) {2,}", helps.split("Subcommands:")[1], re.M)
        self.assertEqual(commands, ["run", "stop", "pair", "devices", "revoke"])
        for word in commands + sorted(set(re.findall(r"--[a-z][a-z-]+", helps))):
            with self.subTest(word):
                # Named in bold (.B, .BR, .BI, .RB), as manual pages set what is typed as it stands.
                self.assertRegex(page, r"(?m)^\.(B|BR|BI|RB) .*(?<![\w-])%s(?![\w-])" % re.escape(word))

    def test_service_unit_verifies_and_matches_its_user_and_folder(self):
        unit = self.path("lib/systemd/system/" + UNIT)
        # Verified as installed: the install lies over the prefix in a mount namespace of its
        # own, so systemd finds the command and the manual page where the unit names them.
        done = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t overlay overlay -o "lowerdir=$1:$2" "$2" && '
                    'systemd-analyze verify "$2/lib/systemd/system/%s" && '
                    'systemd-analyze security --offline=true --threshold=25 "$2/lib/systemd/system/%s"'
                    % (UNIT, UNIT), "sh", self.usr, PREFIX])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertRegex(done.stdout, r"Overall exposure level for %s: [0-9.]+ (OK|SAFE)" % UNIT)

        settings = unit_settings(unit)
        with open(self.path("lib/sysusers.d/quillbox-server.conf")) as f:
            users = [line.split() for line in f if line.startswith("u ")]
        with open(self.path("lib/tmpfiles.d/quillbox-server.conf")) as f:
            folders = [line.split() for line in f if line.startswith("d ")]
        self.assertEqual([u[1] for u in users], [SERVICE_USER])
        self.assertEqual(settings["User"], [SERVICE_USER])
        self.assertEqual(folders, [["d", SYSTEM_DATA, "0700", SERVICE_USER, SERVICE_USER, "-"]])
        self.assertEqual(settings["ExecStart"], ["%s/bin/quillbox-server --data %s run" % (PREFIX, SYSTEM_DATA)])
        self.assertEqual(settings["StateDirectory"], [os.path.basename(SYSTEM_DATA)])


class DebianPackage(unittest.TestCase):
    """One package through its life; the tests run in the order of their numbers."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qb-deb-")
        cls.deb = os.environ.get("QB_DEB")
        if not cls.deb:
            out = os.path.join(cls.tmp.name, "out")
            # zstd instead of the release's xz: the same package, made in a fraction of the time.
            done = run(["cpack", "-B", os.path.join(cls.tmp.name, "cpack"),
                        "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=zstd", "-D", "CPACK_OUTPUT_FILE_PREFIX=" + out],
                       cwd=BUILD, timeout=600, env=clean_env())
            if done.returncode != 0:
                raise AssertionError("cpack failed:\n" + done.stdout + done.stderr)
            cls.deb = glob.glob(os.path.join(out, "quillbox_*.deb"))[0]
        cls.scratch = os.path.join(cls.tmp.name, "system")
        os.makedirs(cls.scratch)
        # dpkg's maintainer scripts meet a system running systemd; this systemctl only notes its calls.
        fake = os.path.join(cls.tmp.name, "fakebin")
        os.makedirs(fake)
        cls.systemctl_log = os.path.join(cls.tmp.name, "systemctl.log")
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % cls.systemctl_log)
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        cls.env = clean_env(PATH=fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        # No --force-depends: the package's dependencies must be met by this Debian as it is.
        cls.installed = cls.system(["dpkg", "-i", cls.deb])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def system(cls, cmd, timeout=120):
        return in_system(cls.scratch, cmd, timeout=timeout, env=cls.env)

    def systemctl_calls(self):
        if not os.path.exists(self.systemctl_log):
            return []
        with open(self.systemctl_log) as f:
            return f.read().splitlines()

    def service_ids(self):
        with open(os.path.join(self.scratch, "etc/passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == SERVICE_USER:
                    return int(fields[2]), int(fields[3]), fields[5], fields[6]
        self.fail("no user " + SERVICE_USER)

    def control(self, field):
        return run(["dpkg-deb", "-f", self.deb, field]).stdout.strip()

    def test_1_contents_show_the_layout(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        entries = {}
        for line in listing.splitlines():
            parts = line.split(None, 5)
            name = parts[5].split(" -> ")
            entries[name[0].lstrip(".")] = (parts[0], name[1] if len(name) > 1 else None, parts[1])
        for relative, kind in LAYOUT:
            with self.subTest(relative):
                mode, _, owner = entries["%s/%s" % (PREFIX, relative)]
                self.assertEqual((mode, owner), ("-rwxr-xr-x" if kind == "program" else "-rw-r--r--", "root/root"))
        for link, target in LINKS:
            with self.subTest(link):
                mode, points_to, _ = entries["%s/%s" % (PREFIX, link)]
                self.assertEqual((mode[0], os.path.normpath(os.path.join(PREFIX, "bin", points_to))),
                                 ("l", "%s/%s" % (PREFIX, target)))
        # The data folder and the user are the maintainer scripts' work; the package ships no
        # configuration or state of its own.
        self.assertEqual([p for p in entries if not (p + "/").startswith(PREFIX + "/")], [])

    def test_2_depends_come_from_the_linked_libraries(self):
        depends = {d.strip().split()[0] for d in self.control("Depends").split(",")}
        self.assertEqual(self.control("Version"), server_version(self.unpacked("bin/quillbox-server")))
        needed = {}  # (program, soname) -> the library file it loads
        for program in ("lib/quillbox/Quillbox", "lib/quillbox/server/QuillboxServer"):
            path = self.unpacked(program)
            sonames = re.findall(r"\(NEEDED\).*\[(.+)\]", run(["readelf", "-d", path]).stdout)
            resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", path]).stdout, re.M))
            self.assertTrue(sonames)
            for soname in sonames:
                needed[(program, soname)] = resolved.get(soname)
        owners = self.owning_packages([p for p in needed.values() if p])
        for (program, soname), library in needed.items():
            with self.subTest(program=program, library=soname):
                self.assertIsNotNone(library)
                self.assertIn(owners.get(library), depends)

    def unpacked(self, relative):
        return os.path.join(self.scratch, PREFIX.lstrip("/"), relative)

    @staticmethod
    def owning_packages(paths):
        """The installed package that owns each library file, asked of dpkg in one go: dpkg
        knows a file by the path it unpacked, which on a merged /usr may differ from ldd's."""
        spellings = {}
        for path in paths:
            for candidate in (path, os.path.realpath(path), "/usr" + path if path.startswith("/lib") else path):
                spellings.setdefault(candidate, path)
        listing = run(["dpkg-query", "-S"] + sorted(spellings)).stdout
        owners = {}
        for line in listing.splitlines():
            package, _, file = line.partition(": ")
            if file in spellings and "," not in package:
                owners.setdefault(spellings[file], package.split(":")[0])
        return owners

    def test_3_install_makes_user_and_folder_and_starts_nothing(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stdout + self.installed.stderr)
        uid, gid, home, shell = self.service_ids()
        self.assertEqual((home, shell), (SYSTEM_DATA, "/usr/sbin/nologin"))
        self.assertLess(uid, 1000)  # a system user
        folder = os.stat(os.path.join(self.scratch, SYSTEM_DATA.lstrip("/")))
        self.assertEqual((folder.st_uid, folder.st_gid, stat.S_IMODE(folder.st_mode)), (uid, gid, 0o700))
        # Told about the unit, nothing enabled or started.
        self.assertEqual(self.systemctl_calls(), ["daemon-reload"])
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "etc/systemd/system")))

    def test_4_server_runs_through_its_link_with_nothing_missing(self):
        done = self.system(["sh", "-c", "quillbox-server --help && readlink -f /usr/bin/quillbox-server && "
                            "ldd /usr/lib/quillbox/Quillbox /usr/lib/quillbox/server/QuillboxServer"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Usage: quillbox-server", done.stdout)
        self.assertIn("%s/lib/quillbox/server/QuillboxServer\n" % PREFIX, done.stdout)
        self.assertNotIn("not found", done.stdout)

    def test_5_root_commands_and_the_service_work_as_the_service_user(self):
        uid, gid, _, _ = self.service_ids()
        exec_start = unit_settings(os.path.join(self.scratch, PREFIX.lstrip("/"), "lib/systemd/system", UNIT))["ExecStart"][0]
        # As `sudo quillbox-server pair` would: root, no --data, the system-wide folder found by
        # default; then the unit's own command as its user, stopped by root's `stop`.
        script = r"""
set -e
quillbox-server pair
setpriv --reuid=%(uid)d --regid=%(gid)d --clear-groups %(exec_start)s > /tmp/qb-service.out 2>&1 &
server=$!
for i in $(seq 100); do grep -q "^Server ID" /tmp/qb-service.out && break; sleep 0.1; done
quillbox-server stop
status=0; wait $server || status=$?
cat /tmp/qb-service.out
echo "service exit $status"
""" % {"uid": uid, "gid": gid, "exec_start": exec_start}
        with tempfile.NamedTemporaryFile("w", suffix=".sh", dir=self.tmp.name, delete=False) as f:
            f.write(script.replace("/tmp/qb-service.out", os.path.join(self.tmp.name, "service.out")))
        done = self.system(["sh", f.name], timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"Pairing code: \d{6}\n")
        self.assertIn("The sync server is stopping.\n", done.stdout)
        self.assertRegex(done.stdout, r"Quillbox sync server [0-9.]+ on port 8765\n")
        self.assertIn("Data: %s\n" % SYSTEM_DATA, done.stdout)
        self.assertTrue(done.stdout.endswith("service exit 0\n"), done.stdout)
        folder = os.path.join(self.scratch, SYSTEM_DATA.lstrip("/"))
        made = sorted(os.listdir(folder))
        for name in ("cert.pem", "key.pem", "server.sqlite3"):
            self.assertIn(name, made)
        for name in made:
            with self.subTest(name):
                info = os.stat(os.path.join(folder, name))
                self.assertEqual((info.st_uid, info.st_gid), (uid, gid))

    def test_6_desktop_program_starts_through_its_link_and_closes(self):
        data_home = os.path.join(self.tmp.name, "data-home")
        done = self.system(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                            sys.executable, os.path.abspath(__file__), "--gui", data_home], timeout=180)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        windows = seen["windows"]
        self.assertGreaterEqual(len(windows), 2, seen)  # the notes list and a first note
        entry = desktop_entry(self.unpacked("share/applications/%s.desktop" % APP_ID))
        for window in windows:
            with self.subTest(window["id"]):
                self.assertEqual(window["title"], "Quillbox")
                # The icon came from assets/ beside the program reached through the link.
                self.assertIn([256, 256], window["icon_sizes"])
                # The menu entry claims the program's windows.
                self.assertEqual(window["wm_class"][1], entry["StartupWMClass"])
        self.assertEqual(seen["returncode"], 0, seen["stderr"])
        self.assertTrue(os.path.exists(os.path.join(data_home, "LocalQuillbox", "Local Quillbox", "notes.sqlite3")))
        if HOSTING:
            self.assertEqual(seen.get("hosted"), "The sync server is stopping.", seen)

    def test_7_upgrade_restarts_only_a_running_service(self):
        before = len(self.systemctl_calls())
        done = self.system(["dpkg", "-i", self.deb])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.systemctl_calls()[before:], ["daemon-reload", "try-restart " + UNIT])

    def test_8_remove_and_purge_keep_the_server_data(self):
        before = len(self.systemctl_calls())
        wants = os.path.join(self.scratch, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants)
        os.symlink("%s/lib/systemd/system/%s" % (PREFIX, UNIT), os.path.join(wants, UNIT))  # as `systemctl enable` leaves it
        done = self.system(["sh", "-c", "dpkg -r quillbox && test ! -e /usr/bin/quillbox && "
                            "test ! -e /usr/lib/quillbox && test -L /etc/systemd/system/multi-user.target.wants/%s && "
                            "dpkg -P quillbox && test ! -L /etc/systemd/system/multi-user.target.wants/%s" % (UNIT, UNIT)])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.systemctl_calls()[before:], ["stop " + UNIT, "daemon-reload"])
        folder = os.path.join(self.scratch, SYSTEM_DATA.lstrip("/"))
        self.assertIn("server.sqlite3", os.listdir(folder))
        self.service_ids()  # the user stays: it owns that folder


def gui(data_home):
    """Inside the installed system, on an X server: start Quillbox through its link, look at its
    windows as a window manager would, close the notes list, and report as JSON."""
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
    import x11_session
    env = clean_env(XDG_DATA_HOME=data_home, QT_QPA_PLATFORM="xcb")
    # Qt's D-Bus library keeps a buffer for the process's life; test.sh turns leak reports off
    # for every test alike, and a sanitizer build run here by hand should not differ.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen(["quillbox"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    display = x11_session.Display()
    windows = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        windows = [w for w in display.windows() if w["title"] == "Quillbox"]
        if len(windows) >= 2:
            break
        time.sleep(0.2)
    seen = {"windows": windows}
    if windows:
        # The notes list is the larger window; closing it ends the program.
        display.close_window(max(windows, key=lambda w: w["width"] * w["height"])["id"])
    try:
        _, seen["stderr"] = proc.communicate(timeout=60)
        seen["returncode"] = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        _, seen["stderr"] = proc.communicate()
        seen["returncode"] = "did not end"
    display.close()
    if HOSTING:
        seen["hosted"] = hosted_server(env, data_home)
    print(json.dumps(seen))


def hosted_server(env, data_home):
    """The sign-in mode of a computer that hosts the server starts the server program found
    beside the desktop program's own file; its answer to `stop` shows it ran."""
    notes = os.path.join(data_home, "LocalQuillbox", "Local Quillbox", "notes.sqlite3")
    subprocess.run(["sqlite3", notes, "INSERT OR REPLACE INTO settings (key, value) VALUES ('host_server', '1')"],
                   check=True)
    if subprocess.run(["quillbox", "--start-server"], env=env).returncode != 0:
        return "sign-in mode failed"
    folder = os.path.join(os.path.dirname(notes), "sync-server")
    for _ in range(150):
        if os.path.exists(os.path.join(folder, "control.json")):
            break
        time.sleep(0.2)
    done = subprocess.run(["quillbox-server", "--data", folder, "stop"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        # Whatever went wrong, no server may outlive the test in its namespace.
        try:
            with open(os.path.join(folder, "control.json")) as f:
                os.kill(json.load(f)["pid"], 9)
        except (OSError, ValueError, KeyError):
            pass
    return done.stdout.strip()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--gui":
        gui(sys.argv[2])
    else:
        unittest.main()
