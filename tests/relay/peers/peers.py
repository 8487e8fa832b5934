#!/usr/bin/python3
"""Starts and stops a private Dovecot (IMAP) and SMTP server on loopback for the
relay tests, in STARTTLS mode or implicit-TLS mode.

    peers.py start STATE MODE [--imap-port N] [--smtp-port N]
    peers.py stop STATE
    peers.py run MODE [--imap-port N] [--smtp-port N] -- COMMAND [ARG...]

`start` makes a fresh work directory under /tmp (short, because Dovecot keeps
unix sockets in it), a self-signed certificate, a test account, and starts
both servers; port 0 means "pick a free one". It waits until both greet
(over TLS in implicit mode) and writes STATE, a JSON file naming the work
directory, ports, account and the process ids it started.

`stop` stops exactly the processes named in STATE (after checking that each
still is the process that was started), waits for them, and removes the work
directory.

`run` starts the servers, runs COMMAND with RELAY_PEERS_STATE naming the state
file, stops them and exits with the command's status: one process from start to
stop, as a private network namespace (tests/private_net.py) needs. As root, Dovecot drops privileges to its own users; as any other user,
everything runs as that user (no chroot for the login processes).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "relay"
PASSWORD = "relaypass"
MAIL_UID = 65534


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def proc_start_time(pid):
    """The kernel's start time of a process (guards against pid reuse), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces; fields after it are space separated.
    rest = stat[stat.rindex(")") + 2:].split()
    return int(rest[19])


def proc_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rindex(")") + 2:].split()
        if int(rest[1]) == pid:
            kids.append(int(name))
    return kids


def same_process(pid, start_time):
    """True while the process started at `start_time` runs (a zombie has ended)."""
    if start_time is None or proc_start_time(pid) != start_time:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_gone(pid, start_time, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not same_process(pid, start_time):
            return True
        # Reap it if it is our own child (the SMTP server started by this script run).
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    return not same_process(pid, start_time)


def greet(port, mode, timeout):
    """True when the server on `port` sends its greeting (over TLS in implicit mode)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                sock = raw
                if mode == "implicit":
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    ctx.check_hostname = False
                    ctx.verify_mode = ssl.CERT_NONE
                    sock = ctx.wrap_socket(raw)
                data = sock.recv(1)
                if data:
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def make_certificate(tls_dir):
    os.makedirs(tls_dir)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(tls_dir, "key.pem"),
         "-out", os.path.join(tls_dir, "cert.pem")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class PortTaken(Exception):
    """A port picked as free was taken by someone else before the server bound it."""


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def start(state_path, mode, imap_port, smtp_port):
    # A port picked as free is free only until someone else binds it: with other
    # servers starting at the same time, pick again when that happened.
    attempts = 5 if not imap_port or not smtp_port else 1
    for attempt in range(1, attempts + 1):
        try:
            return start_once(state_path, mode, imap_port or free_port(), smtp_port or free_port())
        except PortTaken as e:
            if attempt == attempts:
                raise RuntimeError(str(e)) from None
            print("peers: %s; picking other ports" % e, flush=True)


def start_once(state_path, mode, imap_port, smtp_port):
    if os.path.exists(state_path):
        stop(state_path)  # leftovers of an earlier run that did not clean up
    privileged = os.geteuid() == 0
    for port in (imap_port, smtp_port):
        if not port_is_free(port):
            raise PortTaken("port %d is already in use" % port)

    work = tempfile.mkdtemp(prefix="vrp-", dir="/tmp")
    os.chmod(work, 0o755)  # the mail processes run as nobody and must reach their home
    state = {"mode": mode, "workdir": work, "imap_port": imap_port, "smtp_port": smtp_port,
             "user": USER, "password": PASSWORD, "pids": []}
    try:
        make_certificate(os.path.join(work, "tls"))
        dove = os.path.join(work, "dovecot")
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(dove, sub))
        import grp
        import pwd
        if privileged:
            os.chown(os.path.join(dove, "mail"), MAIL_UID, MAIL_UID)
            users = {"@INTERNAL_USER@": "dovecot", "@INTERNAL_GROUP@": "dovecot", "@LOGIN_USER@": "dovenull",
                     "@MAIL_UID@": str(MAIL_UID), "@MAIL_GID@": str(MAIL_UID), "@CHROOT@": ""}
        else:
            me = pwd.getpwuid(os.getuid()).pw_name
            group = grp.getgrgid(os.getgid()).gr_name
            users = {"@INTERNAL_USER@": me, "@INTERNAL_GROUP@": group, "@LOGIN_USER@": me,
                     "@MAIL_UID@": str(os.getuid()), "@MAIL_GID@": str(os.getgid()), "@CHROOT@": "chroot ="}
        passwd = os.path.join(dove, "passwd")
        with open(passwd, "w") as f:
            f.write("%s:{PLAIN}%s\n" % (USER, PASSWORD))
        if privileged:
            os.chown(passwd, 0, grp.getgrnam("dovecot").gr_gid)
        os.chmod(passwd, 0o640)

        with open(os.path.join(HERE, "dovecot.conf.in")) as f:
            conf = f.read()
        conf = (conf.replace("@NAME@", "relay-test-" + os.path.basename(work))
                .replace("@WORK@", work).replace("@SSL@", "yes")
                .replace("@IMAP_PORT@", str(imap_port if mode == "starttls" else 0))
                .replace("@IMAPS_PORT@", str(imap_port if mode == "implicit" else 0)))
        for key, value in users.items():
            conf = conf.replace(key, value)
        conf_path = os.path.join(work, "dovecot.conf")
        with open(conf_path, "w") as f:
            f.write(conf)

        # Dovecot forks into the background and keeps the descriptors it was
        # given, so it gets files of its own, never the caller's pipes.
        startup_log = os.path.join(dove, "startup.log")
        with open(startup_log, "wb") as log:
            started = subprocess.run(["/usr/sbin/dovecot", "-c", conf_path], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        if started.returncode != 0:
            text = read_text(startup_log)
            if "Address already in use" in text:
                raise PortTaken("port %d was taken before Dovecot bound it" % imap_port)
            raise RuntimeError("Dovecot did not start (status %d): %s" % (started.returncode, text.strip()))
        pid_file = os.path.join(dove, "run", "master.pid")
        end = time.monotonic() + 10
        while not os.path.exists(pid_file) and time.monotonic() < end:
            time.sleep(0.02)
        with open(pid_file) as f:
            dovecot_pid = int(f.read().strip())
        state["pids"].append({"pid": dovecot_pid, "start": proc_start_time(dovecot_pid),
                              "marker": conf_path})
        write_state(state_path, state)

        spool = os.path.join(work, "smtp-spool")
        os.makedirs(spool)
        script = os.path.join(HERE, "smtp_server.py")
        with open(os.path.join(work, "smtp.log"), "wb") as log:
            smtp = subprocess.Popen(
                ["/usr/bin/python3", script, "--mode", mode, "--port", str(smtp_port),
                 "--cert", os.path.join(work, "tls", "cert.pem"),
                 "--key", os.path.join(work, "tls", "key.pem"), "--spool", spool,
                 "--user", USER, "--password", PASSWORD],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        state["pids"].append({"pid": smtp.pid, "start": proc_start_time(smtp.pid), "marker": spool})
        write_state(state_path, state)

        if not greet(imap_port, mode, 15):
            raise RuntimeError("Dovecot does not greet on %d" % imap_port)
        if not greet(smtp_port, mode, 15):
            if "Address already in use" in read_text(os.path.join(work, "smtp.log")):
                raise PortTaken("port %d was taken before the SMTP server bound it" % smtp_port)
            raise RuntimeError("the SMTP server does not greet on %d: %s"
                               % (smtp_port, read_text(os.path.join(work, "smtp.log")).strip()[-1000:]))
    except BaseException:
        stop(state_path, state)
        raise
    print("peers: %s mode, IMAP %d, SMTP %d, work %s, pids %s" % (
        mode, imap_port, smtp_port, work, " ".join(str(p["pid"]) for p in state["pids"])))


def write_state(path, state):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.rename(tmp, path)


def stop(state_path, state=None):
    if state is None:
        try:
            with open(state_path) as f:
                state = json.load(f)
        except FileNotFoundError:
            print("peers: nothing to stop")
            return True
    clean = True
    for entry in state["pids"]:
        pid, start_time, marker = entry["pid"], entry["start"], entry["marker"]
        if not same_process(pid, start_time) or marker not in proc_cmdline(pid):
            continue  # gone already, or the pid now belongs to someone else
        kids = [(k, proc_start_time(k)) for k in children_of(pid)]
        os.kill(pid, signal.SIGTERM)
        if not wait_gone(pid, start_time, 8):
            os.kill(pid, signal.SIGKILL)
            clean = wait_gone(pid, start_time, 2) and clean
        for kid, kid_start in kids:
            if not wait_gone(kid, kid_start, 5):
                os.kill(kid, signal.SIGKILL)
                clean = wait_gone(kid, kid_start, 2) and clean
    if clean:
        shutil.rmtree(state["workdir"], ignore_errors=True)
        try:
            os.unlink(state_path)
        except FileNotFoundError:
            pass
    print("peers: stopped %s" % " ".join(str(p["pid"]) for p in state["pids"]))
    return clean


def run(mode, imap_port, smtp_port, command):
    folder = tempfile.mkdtemp(prefix="vrp-state-", dir="/tmp")
    state_path = os.path.join(folder, "peers.json")
    try:
        start(state_path, mode, imap_port, smtp_port)
        sys.stdout.flush()
        try:
            status = subprocess.run(command, env=dict(os.environ, RELAY_PEERS_STATE=state_path)).returncode
        finally:
            stopped = stop(state_path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if status == 0 and not stopped:
        sys.exit("peers: the servers did not stop")
    sys.exit(status if status >= 0 else 128 - status)


def main():
    argv = sys.argv[1:]
    command = []
    if argv[:1] == ["run"] and "--" in argv:
        cut = argv.index("--")
        argv, command = argv[:cut], argv[cut + 1:]
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("start")
    s.add_argument("state")
    s.add_argument("mode", choices=["starttls", "implicit"])
    s.add_argument("--imap-port", type=int, default=0)
    s.add_argument("--smtp-port", type=int, default=0)
    t = sub.add_parser("stop")
    t.add_argument("state")
    r = sub.add_parser("run")
    r.add_argument("mode", choices=["starttls", "implicit"])
    r.add_argument("--imap-port", type=int, default=0)
    r.add_argument("--smtp-port", type=int, default=0)
    args = ap.parse_args(argv)
    if args.command == "run":
        if not command:
            ap.error("run needs a command after --")
        run(args.mode, args.imap_port, args.smtp_port, command)
    elif args.command == "start":
        start(os.path.abspath(args.state), args.mode, args.imap_port, args.smtp_port)
    else:
        sys.exit(0 if stop(os.path.abspath(args.state)) else 1)


if __name__ == "__main__":
    main()
