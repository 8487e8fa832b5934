"""The Debian package as a user gets it: lintian, what it holds, and an install with apt
into a fresh Debian 12 root.

Run by scripts/test after scripts/package, with the package's path in VANTEL_DEB:
    VANTEL_DEB=build-package/vantel_0.7.2_amd64.deb /usr/bin/python3 -m unittest -v test_package
"""
import configparser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

DEB = os.environ.get("VANTEL_DEB", "")
APP_ID = os.environ.get("VANTEL_APP_ID", "io.vantel.Desktop")
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


@unittest.skipUnless(DEB, "VANTEL_DEB names no package (scripts/test sets it after scripts/package)")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantel-package-")
        cls.root = os.path.join(cls.tmp, "contents")
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)
        cls.control = {}
        for field in ("Package", "Version", "Architecture", "Depends", "Recommends", "Section"):
            cls.control[field] = run("dpkg-deb", "-f", DEB, field).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative.lstrip("/"))

    def test_lintian_finds_no_error_or_warning(self):
        # lintian leaves its ELF cache files (mldbm-elf-*) in the temporary folder: give it
        # the test's own, which goes at the end.
        scratch = os.path.join(self.tmp, "lintian")
        os.makedirs(scratch, exist_ok=True)
        result = run("lintian", "--fail-on", "error,warning", "--display-info", DEB,
                     env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])

    def test_name_version_and_dependencies_read_from_the_programs(self):
        c = self.control
        self.assertEqual(os.path.basename(DEB), "vantel_%s_%s.deb" % (c["Version"], c["Architecture"]))
        self.assertEqual(c["Package"], "vantel")
        version = run(self.path("/usr/bin/vantel"), "--version")
        self.assertEqual((version.returncode, version.stdout), (0, "vantel %s\n" % c["Version"]))
        # dpkg-shlibdeps read these from the programs; a list kept by hand would not have
        # the versions the build's libraries ask for.
        depends = [d.strip().split(" ")[0] for d in c["Depends"].split(",")]
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3",
                        "libcurl4"):
            self.assertIn(library, depends)
        self.assertRegex(c["Depends"], r"libwebkit2gtk-4\.1-0 \(>= [0-9.]+\)")

    def test_no_repository_without_its_settings(self):
        """A build without the APT repository's settings (the test command's) adds no
        package sources: nothing in /etc, no keyring, no dependency on vantel-apt-source."""
        depends = [d.strip().split(" ")[0] for d in self.control["Depends"].split(",")]
        self.assertNotIn("vantel-apt-source", depends)
        self.assertFalse(os.path.exists(self.path("/etc")))
        self.assertFalse(os.path.exists(self.path("/usr/share/keyrings")))
        siblings = [n for n in os.listdir(os.path.dirname(os.path.abspath(DEB))) if n.startswith("vantel-apt-source_")]
        self.assertEqual(siblings, [])

    def test_the_desktop_finds_one_id_everywhere(self):
        entry_file = self.path("/usr/share/applications/%s.desktop" % APP_ID)
        check = run("desktop-file-validate", entry_file)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_file)
        e = entry["Desktop Entry"]
        self.assertEqual((e["Icon"], e["StartupWMClass"], e["Exec"]), (APP_ID, APP_ID, "vantel"))
        self.assertTrue(os.access(self.path("/usr/bin/" + e["Exec"]), os.X_OK))

        metainfo = self.path("/usr/share/metainfo/%s.metainfo.xml" % APP_ID)
        check = run("appstreamcli", "validate", "--no-net", metainfo)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        with open(metainfo) as f:
            text = f.read()
        self.assertIn("<id>%s</id>" % APP_ID, text)
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, text)
        self.assertIn('<release version="%s" date="' % self.control["Version"], text)
        self.assertIn("<screenshot type=\"default\">", text)

        icons = self.path("/usr/share/icons/hicolor")
        with open(os.path.join(icons, "scalable", "apps", APP_ID + ".svg")) as f:
            self.assertIn("<svg", f.read())
        for size in ICON_SIZES:
            with self.subTest(size=size):
                self.assertEqual(png_size(os.path.join(icons, "%dx%d" % (size, size), "apps", APP_ID + ".png")),
                                 (size, size))

    def test_manual_pages_and_documents(self):
        for page in ("vantel.1.gz", "vantel-relay.1.gz"):
            with self.subTest(page):
                path = self.path("/usr/share/man/man1/" + page)
                shown = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path,
                            env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                plain = run("man", "-l", path, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0")).stdout
                self.assertIn(page.split(".")[0], plain)
        with open(self.path("/usr/share/man/man1/vantel.1.gz"), "rb") as f:
            import gzip
            page = gzip.decompress(f.read()).decode()
        for name in ("VANTEL_SERVER_URL", "VANTEL_HIDDEN", "VANTEL_UPDATE_URL"):
            self.assertIn(name, page)
        doc = self.path("/usr/share/doc/vantel")
        self.assertEqual(sorted(os.listdir(doc)), ["changelog.gz", "copyright"])
        log = run("dpkg-parsechangelog", "-l", os.path.join(doc, "changelog.gz"), "-S", "Version")
        self.assertEqual(log.stdout.strip(), self.control["Version"])

    def test_installs_with_apt_on_a_fresh_debian_12_root(self):
        """mmdebstrap builds a minimal bookworm root in a temporary folder (removed when it
        ends), apt installs the package there with its dependencies from Debian's archive,
        and the installed programs answer. Recommends are left out: the Depends alone must
        be enough to run."""
        if os.geteuid() == 0:
            mode = "root"
        elif run("unshare", "--user", "--map-root-user", "true").returncode == 0:
            mode = "unshare"
        else:
            self.skipTest("mmdebstrap needs root or user namespaces")
        out = os.path.join(self.tmp, "chroot-results")
        name = os.path.basename(DEB)
        # Inside the root: install, then each program's answer and status into /tmp/results.
        # The probe runs in a network namespace of its own, away from any bridge on this machine.
        inside = " ; ".join([
            "mkdir /tmp/results && cd /tmp/results",
            "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/%s > apt.log 2>&1"
            % name,
            "echo $? > apt.status",
            "vantel --version > version 2>&1; echo $? > version.status",
            "vantel --help > help 2>&1; echo $? > help.status",
            "vantel --bogus > bogus.out 2> bogus.err; echo $? > bogus.status",
            "unshare --net vantel-relay --probe > probe 2>&1; echo $? > probe.status",
            "dpkg-query -W -f='${Status}' vantel > dpkg.status",
        ])
        result = run("mmdebstrap", "--variant=minbase", "--mode=" + mode, "--quiet",
                     "--customize-hook=copy-in %s /tmp" % os.path.abspath(DEB),
                     "--customize-hook=chroot \"$1\" sh -c '%s'" % inside.replace("'", "'\\''"),
                     "--customize-hook=copy-out /tmp/results " + out,
                     "bookworm", "/dev/null", timeout=900)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])

        def read(name):
            with open(os.path.join(out, "results", name)) as f:
                return f.read()

        self.assertEqual(read("apt.status").strip(), "0", read("apt.log")[-3000:])
        self.assertEqual(read("dpkg.status"), "install ok installed")
        self.assertEqual((read("version.status").strip(), read("version")),
                         ("0", "vantel %s\n" % self.control["Version"]))
        self.assertEqual(read("help.status").strip(), "0")
        self.assertIn("VANTEL_SERVER_URL", read("help"))
        self.assertEqual((read("bogus.status").strip(), read("bogus.out")), ("2", ""))
        self.assertIn("usage: vantel", read("bogus.err"))
        # Nothing listens in the probe's empty network namespace.
        self.assertEqual((read("probe.status").strip(), read("probe")), ("0", "false\n"))


if __name__ == "__main__":
    unittest.main()
