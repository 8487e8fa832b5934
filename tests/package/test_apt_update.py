"""Updates on Debian through the app's own signed APT repository, end to end.

Two packages of this tree are built with a repository address and a release key made for
this run (the tree's version, and the next one from a copy whose changelog has an entry
for it), each with its vantel-apt-source package; scripts/publish-repo publishes them.
A fresh Debian 12 root (mmdebstrap) gets the programs' libraries, a system bus, polkitd,
PackageKit and an X server; in a network namespace of its own (only loopback, so the
repository's fixed address is the test's) one server gives the repository, the update
manifest and the web app. The older version is installed from the repository with apt,
then the shell runs as an ordinary user and its page accepts the offer:

- the newer version published: PackageKit installs it, the shell quits and the new program
  starts with the window as it was, still signed in to the web app (its page sends the
  cookie the older one got), and `vantel --version` names the new version;
- the repository signed with another key, the manifest's digest not the repository's, the
  version missing from the repository, consent refused by a polkit rule: the offer comes
  back "failed" with the reason on standard error, the older version installed and running;
- no PackageKit on the bus: the offer cannot install, and accepting opens the download page;
- and plain apt: apt-get update and upgrade bring the newer version; a repository signed
  with another key is refused.

Needs root (network and mount namespaces, chroot). Run by scripts/test after the package
test: /usr/bin/python3 -m unittest -v test_apt_update (JOBS sets the builds' jobs).
VANTEL_KEEP_APT_ROOT=1 keeps the temporary folder for a look afterwards.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.abspath(os.path.join(HERE, "..", ".."))
PORT = 8080  # fixed: it is in the packages' sources file; the root's network is its own
REPOSITORY = "http://127.0.0.1:%d/apt" % PORT
USER = "tester"
DISPLAY = ":5"


def run(*cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(cmd, **kw)


def checked(*cmd, **kw):
    result = run(*cmd, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), result.returncode, result.stdout[-3000:],
                                                        result.stderr[-3000:]))
    return result.stdout


def next_version(version):
    pieces = version.split(".")
    pieces[-1] = str(int(pieces[-1]) + 1)
    return ".".join(pieces)


def make_key(folder, name):
    """A signing key of this run's own: its secret key file and its public keyring."""
    home = os.path.join(folder, name + "-gnupg")
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, GNUPGHOME=home)
    checked("gpg", "--batch", "--passphrase", "", "--quick-gen-key", "%s <%s@vantel.test>" % (name, name), "ed25519",
            "sign", "never", env=env)
    secret = os.path.join(folder, name + ".key")
    public = os.path.join(folder, name + ".gpg")
    with open(secret, "wb") as f:
        f.write(subprocess.run(["gpg", "--batch", "--export-secret-keys"], env=env, capture_output=True,
                               check=True).stdout)
    with open(public, "wb") as f:
        f.write(subprocess.run(["gpg", "--batch", "--export"], env=env, capture_output=True, check=True).stdout)
    run("gpgconf", "--homedir", home, "--kill", "all")
    return secret, public


def copy_tree(to):
    """The tree's files as git knows them (committed or not), without build folders."""
    listed = run("git", "-C", TREE, "ls-files", "-co", "--exclude-standard", "-z")
    if listed.returncode == 0:
        for name in listed.stdout.split("\0"):
            if not name or name.startswith("build") or not os.path.isfile(os.path.join(TREE, name)):
                continue
            os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
            shutil.copy2(os.path.join(TREE, name), os.path.join(to, name))
    else:
        shutil.copytree(TREE, to, ignore=shutil.ignore_patterns("build*", ".git"), dirs_exist_ok=True)


def build_packages(tree, folder, key, *settings):
    """scripts/package with the repository settings: (vantel-apt-source, vantel) paths."""
    env = dict(os.environ, PACKAGE_DIR=folder, VANTEL_APT_REPOSITORY_URL=REPOSITORY, VANTEL_APT_KEY_FILE=key)
    lines = checked(os.path.join(tree, "scripts", "package"), *settings, env=env, timeout=1800).split()
    return lines[-2], lines[-1]


@unittest.skipUnless(os.geteuid() == 0, "needs root: network and mount namespaces, chroot")
@unittest.skipUnless(shutil.which("mmdebstrap") and shutil.which("apt-ftparchive") and shutil.which("gpg"),
                     "needs mmdebstrap, apt-ftparchive (apt-utils) and gpg")
class AptUpdateTest(unittest.TestCase):
    timeline = []
    runs = 0  # shells started, for the names of their standard error files

    @classmethod
    def step(cls, what):
        cls.timeline.append((time.monotonic(), what))
        print("  %7.1f s  %s" % (time.monotonic() - cls.started, what), file=sys.stderr, flush=True)

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.tmp = tempfile.mkdtemp(prefix="vantel-apt-")
        cls.holder = None
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        tmp = cls.tmp
        cls.release_key, cls.release_public = make_key(tmp, "release")
        cls.other_key, _ = make_key(tmp, "other")
        cls.step("keys made")

        cls.old_version = checked("dpkg-parsechangelog", "-l", os.path.join(TREE, "packaging", "debian", "changelog"),
                                  "-S", "Version").strip()
        cls.new_version = next_version(cls.old_version)
        cls.old = build_packages(TREE, os.path.join(tmp, "pkg-old"), cls.release_public)
        cls.step("package %s built" % cls.old_version)
        newer = os.path.join(tmp, "src-new")
        copy_tree(newer)
        changelog = os.path.join(newer, "packaging", "debian", "changelog")
        with open(changelog) as f:
            text = f.read()
        with open(changelog, "w") as f:
            f.write("vantel (%s) bookworm; urgency=medium\n\n  * The next release, made by the update test.\n\n"
                    " -- The Vantel developers <desktop@vantel.example>  %s\n\n%s"
                    % (cls.new_version, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), text))
        cls.new = build_packages(newer, os.path.join(tmp, "pkg-new"), cls.release_public,
                                 "-DVANTEL_APP_VERSION=" + cls.new_version)
        shutil.rmtree(newer, ignore_errors=True)
        cls.step("package %s built" % cls.new_version)

        # The root: the programs' libraries from the package's Depends (the repository
        # will be the only source once the root's network is its own), and the services.
        depends = checked("dpkg-deb", "-f", cls.old[1], "Depends")
        libraries = [d.strip().split(" ")[0] for d in depends.split(",")]
        libraries = [d for d in libraries if d != "vantel-apt-source"]
        cls.root = os.path.join(tmp, "root")
        include = libraries + ["gsettings-desktop-schemas", "packagekit", "polkitd", "dbus", "python3", "xvfb",
                               "xauth", "iproute2"]
        checked("mmdebstrap", "--variant=minbase", "--mode=root", "--quiet", "--include=" + ",".join(include),
                "bookworm", cls.root, timeout=1800)
        os.remove(os.path.join(cls.root, "etc", "apt", "sources.list"))
        cls.step("Debian root made")
        cls.furnish()
        cls.start_world()
        cls.step("system bus, polkitd, X server and the server started")

        # The older version from the repository: its sources package first (as a user
        # installs the downloaded files), then the app itself with apt.
        cls.publish(cls.release_key, with_new=False)
        shutil.copy(cls.old[0], os.path.join(cls.root, "tmp"))
        cls.in_root("apt-get install -y -q /tmp/%s" % os.path.basename(cls.old[0]))
        cls.in_root("apt-get update -q && apt-get install -y -q --no-install-recommends vantel")
        assert cls.installed() == cls.old_version, cls.installed()
        cls.step("vantel %s installed from the repository" % cls.old_version)

    @classmethod
    def furnish(cls):
        root = cls.root

        def put(path, text, mode=0o644):
            full = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
            os.chmod(full, mode)

        with open(os.path.join(HERE, "apt_world.py")) as f:
            put("/usr/local/bin/apt_world.py", f.read(), 0o755)
        with open(os.path.join(HERE, "update_page.html")) as f:
            put("/srv/app/index.html", f.read())
        # The default browser: a recorder of the addresses it is given.
        put("/usr/local/bin/record-url", "#!/bin/sh\necho \"$1\" >> /tmp/opened.log\n", 0o755)
        put("/usr/local/share/applications/record-url.desktop",
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/usr/local/bin/record-url %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        checked("chroot", root, "useradd", "--create-home", USER)
        put("/home/%s/.config/mimeapps.list" % USER,
            "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n"
            "x-scheme-handler/http=record-url.desktop\n")
        checked("chroot", root, "chown", "-R", USER + ":" + USER, "/home/" + USER)

    @classmethod
    def start_world(cls):
        r = cls.root
        inside = " && ".join([
            "mkdir -p /run/dbus /tmp/xdg",
            "chown %s /tmp/xdg && chmod 700 /tmp/xdg" % USER,
            "dbus-daemon --system --fork --nopidfile",
            "(/usr/lib/polkit-1/polkitd --no-debug > /tmp/polkitd.log 2>&1 &)",
            "(python3 -B /usr/local/bin/apt_world.py %d > /tmp/world.log 2>&1 &)" % PORT,
            "(Xvfb %s -nolisten tcp > /tmp/xvfb.log 2>&1 &)" % DISPLAY,
            "echo started",
            "exec sleep infinity",
        ])
        # PackageKit will not refresh on a machine it thinks offline, which it judges by a
        # default route: the namespace's goes to loopback too.
        outside = " && ".join([
            "ip link set lo up",
            "ip route add default dev lo",
            "mount -t proc proc %s/proc" % r,
            "mount --rbind /dev %s/dev" % r,
            "mount -t sysfs sys %s/sys" % r,
            "mount -t tmpfs tmpfs %s/run" % r,
            "exec chroot %s /bin/sh -c '%s'" % (r, inside),
        ])
        cls.holder = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", outside],
                                      stdout=subprocess.PIPE, text=True)
        assert cls.holder.stdout.readline().strip() == "started"
        cls.step("namespaces made, services starting")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if cls.in_root("test -S /tmp/.X11-unix/X5 && ls /tmp/world.log >/dev/null && "
                           "python3 -c 'import urllib.request as u; u.urlopen(\"http://127.0.0.1:%d/app/\")'" % PORT,
                           check=False).returncode == 0:
                break
            time.sleep(0.2)
        cls.step("X server and the server answer")
        bus = cls.in_root("dbus-daemon --session --fork --nopidfile --print-address=1", user=True).stdout
        cls.session_bus = bus.strip().splitlines()[0]

    @classmethod
    def in_root(cls, command, user=False, check=True, env=None, popen=False, timeout=600):
        """Runs the shell command in the root, in its namespaces; as the test user when asked."""
        argv = ["nsenter", "-t", str(cls.holder.pid), "-m", "-n", "chroot", cls.root]
        if user:
            argv += ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups"]
        base = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive", "HOME": "/home/" + USER if user else "/root"}
        base.update(env or {})
        argv += ["env", "-i"] + ["%s=%s" % kv for kv in base.items()] + ["sh", "-c", command]
        if popen:
            return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("in the root: %s failed (%d):\n%s%s" % (command, result.returncode,
                                                                        result.stdout[-3000:], result.stderr[-3000:]))
        return result

    @classmethod
    def root_processes(cls):
        """(pid, command line) of every process whose root is the test's root: all started here."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/root" % name) != cls.root:
                    continue
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    found.append((int(name), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
            except OSError:
                continue
        return found

    @classmethod
    def tearDownClass(cls):
        if cls.holder is not None:
            for _ in range(3):
                for pid, _ in cls.root_processes():
                    try:
                        os.kill(pid, 9)
                    except OSError:
                        pass
                time.sleep(0.2)
            cls.holder.wait()
        if os.environ.get("VANTEL_KEEP_APT_ROOT"):
            print("kept: " + cls.tmp, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- the repository, the manifest and the installed version ----

    @classmethod
    def publish(cls, key, with_new=True):
        debs = list(cls.old) + (list(cls.new) if with_new else [])
        repo = os.path.join(cls.root, "srv", "apt")
        shutil.rmtree(repo, ignore_errors=True)
        return checked(os.path.join(TREE, "scripts", "publish-repo"), "--key", key, repo, *debs)

    def manifest(self, version, sha256=None):
        if sha256 is None:
            sha256 = checked("sha256sum", self.new[1]).split()[0]
        folder = os.path.join(self.root, "srv", "update")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "desktop-linux.json"), "w") as f:
            json.dump({"version": version, "url": "%s/pool/main/v/vantel/vantel_%s_amd64.deb" % (REPOSITORY, version),
                       "sha256": sha256.upper()}, f)

    @classmethod
    def installed(cls, package="vantel"):
        return cls.in_root("dpkg-query --showformat='${Version}' --show %s" % package).stdout.strip()

    def polkit(self, answer):
        """What polkit answers the test user for PackageKit's actions: the user's consent
        in the agent, or a refusal."""
        rule = ('polkit.addRule(function(action, subject) {\n'
                '  if (action.id.indexOf("org.freedesktop.packagekit.") == 0) return polkit.Result.%s;\n});\n' % answer)
        path = os.path.join(self.root, "etc", "polkit-1", "rules.d", "50-vantel-test.rules")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(rule)
        time.sleep(1)  # polkitd reloads its rules when the folder changes

    def setUp(self):
        if self.installed() != self.old_version or self.installed("vantel-apt-source") != self.old_version:
            self.back_to_the_old_version()
        self.assertEqual(self.installed(), self.old_version)
        for name in ("reports.log", "opened.log"):
            try:
                os.remove(os.path.join(self.root, "tmp", name))
            except FileNotFoundError:
                pass
        self.polkit("YES")
        self.shells = []
        self.addCleanup(self.stop_shells)

    def back_to_the_old_version(self):
        """Both packages at the older version, the repository without the newer one."""
        self.publish(self.release_key, with_new=False)
        self.in_root("apt-get update -q && apt-get install -y -q --allow-downgrades -o Dpkg::Options::=--force-confold "
                     "vantel=%s vantel-apt-source=%s" % (self.old_version, self.old_version))

    def stop_shells(self):
        for shell in self.shells:
            if shell.poll() is None:
                shell.terminate()
                try:
                    shell.wait(10)
                except subprocess.TimeoutExpired:
                    shell.kill()
                    shell.wait()
        # The shells' web processes, and a relaunched shell.
        for pid, cmd in self.root_processes():
            if "vantel" in cmd.split(" ")[0] or "WebKit" in cmd:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    # ---- the shell ----

    def start_shell(self, hidden=False, app="app", extra_env=None):
        env = {"DISPLAY": DISPLAY, "DBUS_SESSION_BUS_ADDRESS": self.session_bus, "XDG_RUNTIME_DIR": "/tmp/xdg",
               "USER": USER, "GSETTINGS_BACKEND": "memory", "VANTEL_SERVER_URL": "http://127.0.0.1:%d/%s" % (PORT, app),
               "VANTEL_UPDATE_URL": "http://127.0.0.1:%d/update/" % PORT}
        if hidden:
            env["VANTEL_HIDDEN"] = "1"
        env.update(extra_env or {})
        AptUpdateTest.runs += 1
        self.err_name = "/tmp/shell-%d.err" % self.runs
        shell = self.in_root("exec vantel 2>>%s" % self.err_name, user=True, env=env, popen=True)
        self.shells.append(shell)
        return shell

    def stderr_lines(self):
        try:
            with open(os.path.join(self.root, self.err_name.lstrip("/"))) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def reports(self):
        try:
            with open(os.path.join(self.root, "tmp", "reports.log")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_report(self, test, seconds=120, what=""):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for r in self.reports():
                if test(r):
                    return r
            time.sleep(0.1)
        self.fail("no report %s within %d s; reports: %s\nstandard error: %s"
                  % (what, seconds, self.reports(), "\n".join(self.stderr_lines()[-30:])))

    def offer_states(self):
        """The offer's states as the page learnt them, by event or by asking (the check may
        finish before the page listens), each change once."""
        states = []
        for r in self.reports():
            if r["kind"] in ("update", "ready") and r["data"] and (not states or states[-1] != r["data"]["state"]):
                states.append(r["data"]["state"])
        return states

    def update_lines(self):
        return [line for line in self.stderr_lines() if line.startswith("update: ")]

    def wait_failed(self, shell):
        self.wait_report(lambda r: r["kind"] == "update" and r["data"] and r["data"]["state"] == "failed",
                         what="of the failed offer")
        self.assertEqual(self.offer_states(), ["available", "installing", "failed"])
        self.assertIsNone(shell.poll(), "the shell ended after a failed install")
        self.assertEqual(self.installed(), self.old_version)
        lines = self.update_lines()
        self.assertEqual(len(lines), 1, self.stderr_lines())
        return lines[0]

    # ---- the cases ----

    def test_packages_point_at_the_repository_and_pass_lintian(self):
        source, app = self.new
        contents = checked("dpkg-deb", "--contents", source)
        names = sorted(line.split()[-1] for line in contents.splitlines() if not line.startswith("d"))
        self.assertEqual(names, ["./etc/apt/sources.list.d/vantel.sources",
                                 "./usr/share/doc/vantel-apt-source/changelog.gz",
                                 "./usr/share/doc/vantel-apt-source/copyright",
                                 "./usr/share/keyrings/vantel-archive-keyring.gpg"])
        control = os.path.join(self.tmp, "apt-source-control")
        checked("dpkg-deb", "--control", source, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read(), "/etc/apt/sources.list.d/vantel.sources\n")
        sources = checked("sh", "-c", "dpkg-deb --fsys-tarfile '%s' | tar -xO ./etc/apt/sources.list.d/vantel.sources"
                          % source)
        fields = dict(line.split(": ", 1) for line in sources.splitlines() if line and not line.startswith("#"))
        self.assertEqual(fields, {"Types": "deb", "URIs": REPOSITORY, "Suites": "stable", "Components": "main",
                                  "Signed-By": "/usr/share/keyrings/vantel-archive-keyring.gpg"})
        keyring = checked("sh", "-c", "dpkg-deb --fsys-tarfile '%s' | tar -xO ./usr/share/keyrings/"
                          "vantel-archive-keyring.gpg | sha256sum" % source).split()[0]
        self.assertEqual(keyring, checked("sha256sum", self.release_public).split()[0])
        self.assertEqual(checked("dpkg-deb", "-f", source, "Architecture").strip(), "all")
        depends = [d.strip().split(" ")[0] for d in checked("dpkg-deb", "-f", app, "Depends").split(",")]
        self.assertIn("vantel-apt-source", depends)
        scratch = os.path.join(self.tmp, "lintian")
        os.makedirs(scratch, exist_ok=True)
        result = run("lintian", "--fail-on", "error,warning", source, app, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")], [])

    def test_accepted_offer_installs_the_new_version_through_packagekit(self):
        for hidden in (False, True):
            with self.subTest(hidden=hidden):
                if hidden:
                    self.setUp()
                self.publish(self.release_key)
                self.manifest(self.new_version)
                self.polkit("YES")  # the user's consent in the agent
                t0 = time.time()
                shell = self.start_shell(hidden=hidden)
                self.wait_report(lambda r: r["kind"] == "accepting", what="of the accepted offer")
                self.wait_report(lambda r: r["kind"] == "update" and r["data"]["state"] == "installing")
                self.assertEqual(shell.wait(300), 0, self.stderr_lines())
                quit_at = time.time()
                # The new program starts once this one has gone, and shows the page.
                loaded = self.wait_report(lambda r: r["kind"] == "loaded" and r["version"] == self.new_version,
                                          what="of the new program's page")
                self.assertEqual(loaded["visibility"], "hidden" if hidden else "visible")
                # Still signed in: the new program's page sends the cookie the older one got.
                signed_in = [r["cookie"] for r in self.reports() if r["kind"] == "loaded"]
                self.assertIn("sid=", signed_in[0] or "")
                self.assertEqual(loaded["cookie"], signed_in[0])
                self.assertEqual(self.installed(), self.new_version)
                self.assertEqual(self.in_root("vantel --version").stdout, "vantel %s\n" % self.new_version)
                self.assertEqual(self.update_lines(), [])
                running = [cmd for _, cmd in self.root_processes() if cmd.split(" ")[0].endswith("vantel")]
                self.assertEqual(len(running), 1, running)
                states = [(r["time"] - t0, r["kind"], r["data"] and r["data"].get("state"), r["version"])
                          for r in self.reports()]
                print("\n  offer states (hidden=%s), seconds after the shell started:" % hidden, file=sys.stderr)
                for at, kind, state, version in states:
                    print("    %6.2f  %-9s %-10s from vantel %s" % (at, kind, state or "", version), file=sys.stderr)
                print("    %6.2f  the old shell exited" % (quit_at - t0), file=sys.stderr)
                self.stop_shells()
                self.shells = []

    def test_repository_signed_with_another_key_is_refused(self):
        self.publish(self.other_key)
        self.manifest(self.new_version)
        shell = self.start_shell()
        line = self.wait_failed(shell)
        self.assertRegex(line, r"^update: the repository's signature is refused: .*NO_PUBKEY")

    def test_manifest_digest_not_the_repositorys_fails_before_anything_changes(self):
        self.publish(self.release_key)
        wrong = "ab" * 32
        self.manifest(self.new_version, sha256=wrong)
        shell = self.start_shell()
        line = self.wait_failed(shell)
        right = checked("sha256sum", self.new[1]).split()[0]
        self.assertEqual(line, "update: checksum %s in the repository instead of %s" % (right, wrong))

    def test_version_missing_from_the_repository(self):
        self.publish(self.release_key, with_new=False)
        self.manifest(self.new_version)
        shell = self.start_shell()
        line = self.wait_failed(shell)
        self.assertEqual(line, "update: version %s is not in the repository" % self.new_version)

    def test_consent_refused_by_polkit(self):
        self.publish(self.release_key)
        self.manifest(self.new_version)
        self.polkit("NO")
        shell = self.start_shell()
        line = self.wait_failed(shell)
        self.assertEqual(line, "update: the user declined")

    def test_without_packagekit_the_download_page_opens(self):
        service = os.path.join(self.root, "usr", "share", "dbus-1", "system-services",
                               "org.freedesktop.PackageKit.service")
        os.rename(service, service + ".off")
        self.addCleanup(os.rename, service + ".off", service)
        for pid, cmd in self.root_processes():
            if "packagekitd" in cmd:
                os.kill(pid, 15)
        self.in_root("dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.ReloadConfig")  # the bus reads its service folder again
        self.publish(self.release_key)
        self.manifest(self.new_version)
        shell = self.start_shell()
        self.wait_report(lambda r: r["kind"] == "accepting", what="of the accepted offer")
        opened = os.path.join(self.root, "tmp", "opened.log")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(opened):
            time.sleep(0.1)
        with open(opened) as f:
            self.assertEqual(f.read(), "https://vantel.example/download\n")
        offers = [r["data"] for r in self.reports() if r["kind"] in ("update", "ready") and r["data"]]
        self.assertTrue(offers)
        self.assertTrue(all(o["install"] is False and o["state"] == "available" for o in offers), offers)
        self.assertIsNone(shell.poll())
        self.assertEqual(self.installed(), self.old_version)

    def test_apt_upgrade_brings_the_new_version_and_refuses_another_key(self):
        self.publish(self.other_key)
        refused = self.in_root("apt-get update -q", check=False)
        self.assertIn("NO_PUBKEY", refused.stdout + refused.stderr)
        self.in_root("apt-get upgrade -y -q")
        self.assertEqual(self.installed(), self.old_version)
        self.publish(self.release_key)
        self.in_root("apt-get update -q && apt-get upgrade -y -q")
        self.assertEqual(self.installed(), self.new_version)
        self.assertEqual(self.in_root("vantel --version").stdout, "vantel %s\n" % self.new_version)
        # The sources file is a conffile of vantel-apt-source, upgraded with it.
        conffiles = self.in_root("dpkg-query --showformat='${Conffiles}' --show vantel-apt-source").stdout
        self.assertIn("/etc/apt/sources.list.d/vantel.sources", conffiles)
        self.assertEqual(self.in_root("dpkg-query --showformat='${Version}' --show vantel-apt-source").stdout,
                         self.new_version)

    # ---- around the relaunch, and the reasons ----

    def running_shells(self):
        return [pid for pid, cmd in self.root_processes() if cmd.split(" ")[0].endswith("vantel")]

    @staticmethod
    def parent_of(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            return None
        return int(stat[stat.rindex(")") + 2:].split()[1])

    def wait_for(self, find, what, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = find()
            if found:
                return found
            time.sleep(0.05)
        self.fail("no %s within %d s: %s" % (what, seconds, self.root_processes()))

    @staticmethod
    def environment_of(pid):
        """The environment a process was started with (what its parent gave it)."""
        with open("/proc/%d/environ" % pid, "rb") as f:
            return [e.decode(errors="replace") for e in f.read().split(b"\0") if e]

    def web_view_switches(self, pid):
        return sorted(e for e in self.environment_of(pid) if e.startswith("WEBKIT_DISABLE_"))

    def test_the_shells_update_takes_the_sources_package_and_the_start_environment(self):
        self.publish(self.release_key)
        self.manifest(self.new_version)
        # Acceleration off: the shell sets WebKit's switches for its own web view.
        shell = self.start_shell(extra_env={"VANTEL_HARDWARE_ACCELERATION": "off"})
        old = self.wait_for(self.running_shells, "shell")
        self.assertEqual(len(old), 1)
        web = self.wait_for(lambda: [pid for pid, cmd in self.root_processes()
                                     if "WebKitWebProcess" in cmd and self.parent_of(pid) == old[0]],
                            "web process of the first shell")
        self.assertEqual(self.web_view_switches(web[0]),
                         ["WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1"])
        # Reaped: the relaunch waits for the old process to be gone, as a launcher reaps it.
        self.assertEqual(shell.wait(300), 0, self.stderr_lines())
        self.wait_report(lambda r: r["kind"] == "loaded" and r["version"] == self.new_version,
                         what="of the new program's page")
        self.assertEqual(self.installed(), self.new_version)
        self.assertEqual(self.update_lines(), [])
        new = [pid for pid in self.running_shells() if pid not in old]
        self.assertEqual(len(new), 1, self.root_processes())
        with self.subTest("the sources package"):
            self.assertEqual(self.installed("vantel-apt-source"), self.new_version)
        with self.subTest("the relaunched shell's environment"):
            # It starts as the first one did: the user's own setting, not the switches the
            # first shell set for itself.
            self.assertEqual(self.web_view_switches(new[0]), [])
            self.assertIn("VANTEL_HARDWARE_ACCELERATION=off", self.environment_of(new[0]))

    def test_offer_accepted_after_apt_upgraded_the_running_shell_relaunches_into_it(self):
        self.publish(self.release_key)
        self.manifest(self.new_version)
        hold = os.path.join(self.root, "srv", "app", "hold")
        os.makedirs(hold, exist_ok=True)
        shutil.copy(os.path.join(HERE, "update_page.html"), os.path.join(hold, "index.html"))
        go = os.path.join(self.root, "srv", "app", "go")
        self.addCleanup(lambda: os.path.exists(go) and os.remove(go))
        shell = self.start_shell(app="app/hold/")
        self.wait_report(lambda r: r["kind"] in ("ready", "update") and r["data"] and r["data"]["install"],
                         what="of the offer")
        # The administrator's upgrade, under the running shell; then the user accepts.
        self.in_root("apt-get update -q && apt-get upgrade -y -q")
        self.assertEqual(self.installed(), self.new_version)
        with open(go, "w") as f:
            f.write("go\n")
        self.wait_report(lambda r: r["kind"] == "accepting", what="of the accepted offer")
        self.wait_for(lambda: shell.poll() is not None or self.update_lines(), "end of the shell or failure", 60)
        self.assertEqual(self.update_lines(), [])
        self.assertEqual(shell.wait(60), 0, self.stderr_lines())
        self.wait_report(lambda r: r["kind"] == "loaded" and r["version"] == self.new_version,
                         what="of the new program's page")
        self.assertEqual(len(self.running_shells()), 1, self.root_processes())

    def test_offline_is_said_so(self):
        # PackageKit takes a machine without a default route for offline.
        self.in_root("ip route del default")
        self.addCleanup(self.in_root, "ip route add default dev lo")
        self.publish(self.release_key)
        self.manifest(self.new_version)
        line = self.wait_failed(self.start_shell())
        self.assertEqual(line, "update: the computer is offline")

    def test_another_source_unreachable_leaves_the_reason_that_decided(self):
        # Another address than the repository's (apt counts a refused connection against
        # every source of the same host in that run).
        other = os.path.join(self.root, "etc", "apt", "sources.list.d", "other.sources")
        with open(other, "w") as f:
            f.write("Types: deb\nURIs: http://127.0.0.2:9/debian\nSuites: bookworm\nComponents: main\n"
                    "Trusted: yes\n")
        self.addCleanup(os.remove, other)
        self.publish(self.release_key, with_new=False)
        self.manifest(self.new_version)
        line = self.wait_failed(self.start_shell())
        self.assertEqual(line, "update: version %s is not in the repository" % self.new_version)


if __name__ == "__main__":
    unittest.main()
