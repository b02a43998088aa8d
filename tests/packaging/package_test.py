#!/usr/bin/env python3
"""The installable Quillbox as an administrator and a user meet it.

InstalledFiles: what `cmake --install` lays out, checked by the desktop's and systemd's own
validators, and the one version everything carries. DebianPackage: the .deb made by cpack,
checked by lintian, resolved by apt for a minimal Debian, installed with apt on a throwaway
overlay of this computer (installed_system.sh) from which any Quillbox the computer itself has
installed is first purged, then used there: the server through its link and as the service's
user, the desktop program from its menu entry on an X server, upgrade, removal and purge.

ctest runs each class (label "package") with QB_BUILD_DIR, QB_SOURCE_DIR, QB_PREFIX, QB_APP_ID
and QB_VERSION (the CMake project's) set; QB_DEB names a package made elsewhere instead of one
made here with cpack.
Run as root: it mounts and makes namespaces. `package_test.py --gui DATA_HOME` is the part that
runs inside an installed system under an X server and prints what it saw as JSON."""
import glob
import gzip
import json
import os
import re
import shlex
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
VERSION = os.environ.get("QB_VERSION", "")
SERVICE_USER = "quillbox-server"
SYSTEM_DATA = "/var/lib/quillbox-server"
UNIT = "quillbox-server.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/"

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
    ("share/doc/quillbox/copyright", "file"),
    ("share/doc/quillbox/changelog.gz", "file"),
]
LINKS = [("bin/quillbox", "lib/quillbox/Quillbox"),
         ("bin/quillbox-server", "lib/quillbox/server/QuillboxServer")]
ICON_SIZES_NEEDED = {16, 24, 32, 48, 64, 128, 256}


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def in_system(scratch, cmd, timeout=120, env=None, network=False):
    """cmd on the throwaway overlay of this computer kept in scratch (see installed_system.sh),
    with a network of its own unless it needs the computer's (to reach Debian's archive)."""
    return run(["unshare", "--mount"] + ([] if network else ["--net"]) + ["--propagation", "private",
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


def control_fields(paragraph):
    """The fields of one paragraph of a Debian control-style file, continuation lines joined."""
    return {k: v for k, v in re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", paragraph, re.M)}


def unit_settings(path):
    settings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def program_version(program):
    done = run([program, "--version"], env=clean_env(ASAN_OPTIONS="detect_leaks=0"))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def changelog_head(text):
    """Version and date (yyyy-mm-dd) of a Debian changelog's newest entry."""
    version = re.match(r"quillbox \(([^)]+)\) ", text).group(1)
    stamp = re.search(r"^ -- .+>  (.+)$", text, re.M).group(1)
    return version, time.strftime("%Y-%m-%d", time.strptime(stamp[5:16], "%d %b %Y"))


def minimal_debian(status):
    """The dpkg status of a minimal Debian made from this computer's: the essential and
    required packages and whatever they depend on, as a minimal installation has them."""
    stanzas, provides = {}, {}
    for stanza in status.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", stanza, re.M))
        if "installed" not in fields.get("Status", "").split():
            continue
        stanzas[fields["Package"]] = (stanza, fields)
        for item in fields.get("Provides", "").split(","):
            if item.strip():
                provides.setdefault(item.split()[0].split(":")[0], fields["Package"])
    todo = [name for name, (_, fields) in stanzas.items()
            if fields.get("Essential") == "yes" or fields.get("Priority") == "required"]
    kept = set()
    while todo:
        name = todo.pop()
        if name in kept:
            continue
        kept.add(name)
        fields = stanzas[name][1]
        for clause in (fields.get("Pre-Depends", "") + "," + fields.get("Depends", "")).split(","):
            for choice in clause.split("|"):  # the first alternative that is there
                wanted = choice.strip().split(" ")[0].split(":")[0]
                found = wanted if wanted in stanzas else provides.get(wanted)
                if found:
                    todo.append(found)
                    break
    return "\n\n".join(stanzas[name][0].strip("\n") for name in sorted(kept)) + "\n", kept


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

    def test_one_version_everywhere(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        for program in ("bin/quillbox", "bin/quillbox-server"):
            with self.subTest(program):
                self.assertEqual(program_version(self.path(program)), VERSION)
        with gzip.open(self.path("share/doc/quillbox/changelog.gz"), "rt", encoding="utf-8") as f:
            version, date = changelog_head(f.read())
        self.assertEqual(version, VERSION)
        with open(self.path("share/metainfo/%s.metainfo.xml" % APP_ID), encoding="utf-8") as f:
            newest = re.search(r'<release version="([^"]+)" date="([^"]+)"', f.read())
        self.assertEqual(newest.groups(), (VERSION, date))
        for page in ("quillbox.1.gz", "quillbox-server.1.gz"):
            with self.subTest(page), gzip.open(self.path("share/man/man1/" + page), "rt", encoding="utf-8") as f:
                self.assertIn('"Quillbox %s"' % VERSION, f.readline())

    def test_desktop_entry_and_appstream_data_validate(self):
        entry_file = self.path("share/applications/%s.desktop" % APP_ID)
        done = run(["desktop-file-validate", entry_file])
        # desktop-file-utils 0.26 predates version 1.5 of the format, which brought this key.
        newer_key = 'error: file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending ' \
                    'the format should start with "X-"'
        remarks = [line for line in (done.stdout + done.stderr).splitlines() if newer_key not in line]
        self.assertEqual(remarks, [])
        done = run(["appstreamcli", "validate", "--no-net", self.path("share/metainfo/%s.metainfo.xml" % APP_ID)])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        entry = desktop_entry(entry_file)
        # The sign-in entry of a hosting computer names the icon "quillbox" too.
        self.assertEqual(entry["Icon"], "quillbox")
        self.assertTrue(os.path.exists(self.path("bin/" + entry["Exec"].split()[0])))
        self.assertEqual(entry["SingleMainWindow"], "true")
        self.assertLessEqual({"notes", "sticky", "sync"}, set(entry["Keywords"].rstrip(";").split(";")))
        with open(self.path("share/metainfo/%s.metainfo.xml" % APP_ID), encoding="utf-8") as f:
            metainfo = f.read()
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, metainfo)
        # The screenshots are the guide's pictures, which the program draws itself.
        shots = re.findall(r"<image>([^<]+)</image>", metainfo)
        self.assertGreaterEqual(len(shots), 3)
        for url in shots:
            with self.subTest(url):
                self.assertTrue(url.startswith("https://"))
                self.assertTrue(os.path.exists(os.path.join(SOURCE, "docs", "images", os.path.basename(url))))

    def test_copyright_is_machine_readable(self):
        with open(self.path("share/doc/quillbox/copyright"), encoding="utf-8") as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        header = control_fields(paragraphs[0])
        self.assertEqual(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [control_fields(p) for p in paragraphs if p.startswith("Files:")]
        self.assertEqual([f["Files"] for f in files][:1], ["*"])
        licenses = {control_fields(p)["License"].splitlines()[0] for p in paragraphs if p.startswith("License:")}
        for f in files:
            with self.subTest(f["Files"]):
                self.assertIn(f["License"], licenses)  # every license named is spelled out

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


# Makes the throwaway overlay a computer on which Quillbox was never installed, whatever this
# one has: the package, its service user and data folder purged, and no container's policy that
# forbids maintainer scripts to touch services.
CLEAN_SLATE = r"""
set -e
rm -f /usr/sbin/policy-rc.d
if dpkg-query -W quillbox >/dev/null 2>&1; then dpkg --purge --force-all quillbox; fi
if getent passwd %(user)s >/dev/null; then userdel -f %(user)s; fi
if getent group %(user)s >/dev/null; then groupdel %(user)s; fi
rm -rf %(data)s %(wants)s%(unit)s
""" % {"user": SERVICE_USER, "data": SYSTEM_DATA, "wants": WANTS, "unit": UNIT}

# An HTTPS client inside the installed system: GET /info, then POST /pair with the code given.
CLIENT = r"""
import http.client, json, ssl, sys
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE  # the server's certificate is its own; pinning is the program's
def ask(method, path, body=None):
    connection = http.client.HTTPSConnection("127.0.0.1", 8765, context=context, timeout=10)
    connection.request(method, path, body=None if body is None else json.dumps(body))
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read())
print(json.dumps([ask("GET", "/info"), ask("POST", "/pair", {"code": sys.argv[1], "name": "laptop"})]))
"""


class DebianPackage(unittest.TestCase):
    """One package through its life; the tests run in the order of their numbers."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qb-deb-")
        cls.deb = os.environ.get("QB_DEB")
        if not cls.deb:
            out = os.path.join(cls.tmp.name, "out")
            # gzip instead of the release's xz: a package as dpkg and lintian accept it, made in
            # a fraction of the time.
            done = run(["cpack", "-B", os.path.join(cls.tmp.name, "cpack"),
                        "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip", "-D", "CPACK_OUTPUT_FILE_PREFIX=" + out],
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
        cls.fake_bin = fake
        cls.env = clean_env(PATH=fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                            DEBIAN_FRONTEND="noninteractive")
        cls.clean = cls.system(["sh", "-c", CLEAN_SLATE])
        if cls.clean.returncode != 0:
            raise AssertionError("cannot make a clean system:\n" + cls.clean.stdout + cls.clean.stderr)
        if os.path.exists(cls.systemctl_log):
            os.remove(cls.systemctl_log)  # what purging this computer's own Quillbox asked for
        # As the guide says, with apt; every dependency is there already, nothing is downloaded
        # (the overlay has no network).
        cls.installed = cls.apt("install", cls.deb)
        cls.data_home = os.path.join(cls.tmp.name, "data-home")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def system(cls, cmd, timeout=120, network=False):
        return in_system(cls.scratch, cmd, timeout=timeout, env=cls.env, network=network)

    @classmethod
    def apt(cls, *args):
        # apt gives dpkg a PATH of its own; the noting systemctl goes first in it too.
        return cls.system(["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0",
                           "-o", "DPkg::Path=%s:/usr/sbin:/usr/bin:/sbin:/bin" % cls.fake_bin] + list(args),
                          timeout=300)

    def systemctl_calls(self):
        if not os.path.exists(self.systemctl_log):
            return []
        with open(self.systemctl_log) as f:
            return f.read().splitlines()

    def service_ids(self):
        """The service user as the installed system sees it: uid, gid, home, shell."""
        done = self.system(["getent", "passwd", SERVICE_USER])
        self.assertEqual(done.returncode, 0, "no user " + SERVICE_USER)
        fields = done.stdout.strip().split(":")
        return int(fields[2]), int(fields[3]), fields[5], fields[6]

    def data_folder(self):
        """Owner, group and mode of the service's data folder and its files' owners, as the
        installed system sees them."""
        done = self.system(["find", SYSTEM_DATA, "-maxdepth", "1", "-printf", "%P|%U|%G|%m\n"])
        self.assertEqual(done.returncode, 0, done.stderr)
        return {name or ".": (int(uid), int(gid), int(mode, 8))
                for name, uid, gid, mode in (line.split("|") for line in done.stdout.splitlines())}

    def control(self, field):
        return run(["dpkg-deb", "-f", self.deb, field]).stdout.strip()

    def enabled(self):
        """Whether the installed system starts the service at boot (its link for the boot target)."""
        return self.system(["test", "-L", WANTS + UNIT]).returncode == 0

    def test_01_contents_show_the_layout(self):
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

    def test_02_version_and_depends_come_from_the_project_and_the_linked_libraries(self):
        self.assertEqual(self.control("Version"), VERSION)
        for program in ("bin/quillbox", "bin/quillbox-server"):
            with self.subTest(program):
                self.assertEqual(program_version(self.unpacked(program)), VERSION)
        depends = {d.strip().split()[0] for d in self.control("Depends").split(",")}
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
        """A file of the installed package, read through a scratch copy of its tree (the overlay's
        own layer holds only what the installation changed)."""
        if not hasattr(DebianPackage, "tree"):
            DebianPackage.tree = os.path.join(self.tmp.name, "tree")
            subprocess.run(["dpkg-deb", "-x", self.deb, DebianPackage.tree], check=True)
        return os.path.join(DebianPackage.tree, PREFIX.lstrip("/"), relative)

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

    def test_03_lintian_finds_no_error_or_warning(self):
        done = run(["lintian", "--no-cfg", "--fail-on", "error,warning", self.deb], timeout=600)
        sys.stderr.write("lintian %s:\n%s%s" % (os.path.basename(self.deb), done.stdout, done.stderr))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(re.findall(r"^[EW]: .*$", done.stdout, re.M), [])

    def test_04_apt_resolves_every_dependency_on_a_minimal_debian(self):
        with open("/var/lib/dpkg/status", encoding="utf-8") as f:
            status, minimal = minimal_debian(f.read())
        status_file = os.path.join(self.tmp.name, "minimal-status")
        with open(status_file, "w", encoding="utf-8") as f:
            f.write(status)
        if not glob.glob("/var/lib/apt/lists/*_Packages*"):
            # A computer whose package lists were cleaned: the overlay gets lists of its own.
            done = self.system(["apt-get", "update", "-q"], timeout=300, network=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # What `apt install ./quillbox_*.deb` would do there, worked out by apt's own resolver.
        done = self.system(["apt-get", "install", "-s", "-o", "Dir::State::status=" + status_file, self.deb])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        installs = set(re.findall(r"^Inst (\S+)", done.stdout, re.M))
        self.assertIn("quillbox", installs)
        depends = {d.strip().split()[0] for d in self.control("Depends").split(",")}
        self.assertTrue(depends - minimal)  # the test means something: Qt is not in a minimal Debian
        for package in sorted(depends - minimal):
            with self.subTest(package):
                self.assertIn(package, installs)

    def test_05_install_makes_user_and_folder_and_starts_nothing(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stdout + self.installed.stderr)
        uid, gid, home, shell = self.service_ids()
        self.assertEqual((home, shell), (SYSTEM_DATA, "/usr/sbin/nologin"))
        self.assertLess(uid, 1000)  # a system user
        self.assertEqual(self.data_folder()["."], (uid, gid, 0o700))
        # Told about the unit, nothing enabled or started.
        self.assertEqual(self.systemctl_calls(), ["daemon-reload"])
        self.assertFalse(self.enabled())

    def test_06_server_runs_through_its_link_with_nothing_missing(self):
        done = self.system(["sh", "-c", "quillbox-server --help && readlink -f /usr/bin/quillbox-server && "
                            "ldd /usr/lib/quillbox/Quillbox /usr/lib/quillbox/server/QuillboxServer"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Usage: quillbox-server", done.stdout)
        self.assertIn("%s/lib/quillbox/server/QuillboxServer\n" % PREFIX, done.stdout)
        self.assertNotIn("not found", done.stdout)

    def test_07_the_service_user_serves_and_pairs_with_a_code_made_by_root(self):
        uid, gid, _, _ = self.service_ids()
        unit = self.system(["cat", "%s/lib/systemd/system/%s" % (PREFIX, UNIT)]).stdout
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
        client = os.path.join(self.tmp.name, "client.py")
        with open(client, "w") as f:
            f.write(CLIENT)
        out = os.path.join(self.tmp.name, "service.out")
        # As `sudo quillbox-server pair` would: root, no --data, the system-wide folder found by
        # default; then the unit's own command as its user, asked and paired by a computer,
        # stopped by root's `stop`.
        script = r"""
set -e
code=$(quillbox-server pair | sed -n 's/^Pairing code: //p')
echo "code $code"
setpriv --reuid=%(uid)d --regid=%(gid)d --clear-groups %(exec_start)s > %(out)s 2>&1 &
server=$!
for i in $(seq 100); do grep -q "^Server ID" %(out)s && break; sleep 0.1; done
%(python)s %(client)s "$code"
quillbox-server stop
status=0; wait $server || status=$?
cat %(out)s
echo "service exit $status"
""" % {"uid": uid, "gid": gid, "exec_start": exec_start, "out": out, "python": sys.executable, "client": client}
        done = self.system(["sh", "-c", script], timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"^code \d{6}\n")
        info, paired = json.loads(re.search(r"^\[.*\]$", done.stdout, re.M).group(0))
        self.assertEqual(info[0], 200)
        self.assertEqual((info[1]["app"], info[1]["version"]), ("quillbox", VERSION))
        self.assertEqual(paired[0], 200, paired)
        self.assertTrue(paired[1]["device"] and paired[1]["key"])
        self.assertIn("The sync server is stopping.\n", done.stdout)
        self.assertIn("Quillbox sync server %s on port 8765\n" % VERSION, done.stdout)
        self.assertIn("Data: %s\n" % SYSTEM_DATA, done.stdout)
        self.assertIn("Paired a new computer: laptop\n", done.stdout)
        self.assertTrue(done.stdout.endswith("service exit 0\n"), done.stdout)
        made = self.data_folder()
        for name in ("cert.pem", "key.pem", "server.sqlite3"):
            self.assertIn(name, made)
        for name, (file_uid, file_gid, _) in made.items():
            with self.subTest(name):
                self.assertEqual((file_uid, file_gid), (uid, gid))

    def test_08_desktop_program_starts_from_its_menu_entry_and_closes(self):
        done = self.system(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                            sys.executable, os.path.abspath(__file__), "--gui", self.data_home], timeout=180)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(seen["exec"], ["quillbox"])
        windows = seen["windows"]
        self.assertGreaterEqual(len(windows), 2, seen)  # the notes list and a first note
        for window in windows:
            with self.subTest(window["id"]):
                self.assertEqual(window["title"], "Quillbox")
                # The icon came from assets/ beside the program reached through the link.
                self.assertIn([256, 256], window["icon_sizes"])
                # The menu entry claims the program's windows.
                self.assertEqual(window["wm_class"][1], seen["wm_class"])
        self.assertEqual(seen["returncode"], 0, seen["stderr"])
        self.assertTrue(os.path.exists(os.path.join(self.data_home, "LocalQuillbox", "Local Quillbox", "notes.sqlite3")))
        if HOSTING:
            self.assertEqual(seen.get("hosted"), "The sync server is stopping.", seen)

    def test_09_upgrade_restarts_only_a_running_service(self):
        before = len(self.systemctl_calls())
        done = self.apt("install", "--reinstall", self.deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.systemctl_calls()[before:], ["daemon-reload", "try-restart " + UNIT])

    def test_10_remove_and_purge_keep_every_note(self):
        before = len(self.systemctl_calls())
        # As `systemctl enable` leaves it.
        done = self.system(["sh", "-c", 'mkdir -p "$1" && ln -s "$2" "$1"', "sh", WANTS,
                            "%s/lib/systemd/system/%s" % (PREFIX, UNIT)])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.apt("remove", "quillbox")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = self.system(["sh", "-c", "test ! -e /usr/bin/quillbox && test ! -e /usr/lib/quillbox"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(self.enabled())
        self.assertEqual(self.systemctl_calls()[before:], ["stop " + UNIT, "daemon-reload"])
        done = self.apt("purge", "quillbox")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertFalse(self.enabled())
        # The service's notes and their owner stay, and so do the user's own.
        self.assertIn("server.sqlite3", self.data_folder())
        self.service_ids()
        self.assertTrue(os.path.exists(os.path.join(self.data_home, "LocalQuillbox", "Local Quillbox", "notes.sqlite3")))


def gui(data_home):
    """Inside the installed system, on an X server: start Quillbox as the menu does, by its desktop
    entry's Exec line, look at its windows as a window manager would, close the notes list, and
    report as JSON."""
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
    import x11_session
    entry = desktop_entry("%s/share/applications/%s.desktop" % (PREFIX, APP_ID))
    command = shlex.split(entry["Exec"])
    env = clean_env(XDG_DATA_HOME=data_home)
    env.pop("QT_QPA_PLATFORM", None)  # as a user's session has it: the program chooses
    # Qt's D-Bus library keeps a buffer for the process's life; leaks are the unit tests' to find,
    # not this run's.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    display = x11_session.Display()
    windows = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        windows = [w for w in display.windows() if w["title"] == "Quillbox"]
        if len(windows) >= 2:
            break
        time.sleep(0.2)
    seen = {"windows": windows, "exec": command, "wm_class": entry["StartupWMClass"]}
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
