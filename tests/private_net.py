#!/usr/bin/python3
"""Runs a command in a network namespace of its own, where only loopback is up.

    private_net.py COMMAND [ARG...]

Tests that need the mail bridge's fixed ports (IMAP 1143, SMTP 1025) run through
this, so that they never meet the user's real bridge or a second test run on the
machine's loopback. As root the namespace is a plain network namespace; for any
other user it is a user namespace that maps the user to themselves, so the command
runs with the same user and group ids and no extra privileges.

When no namespace can be made (user namespaces switched off, a container without
the right), it prints why and exits with SKIPPED (77), which CTest reports as a
skip. It never falls back to the shared loopback.
"""
import ctypes
import errno
import fcntl
import os
import socket
import struct
import sys

SKIPPED = 77
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
MARKER = "VANTEL_PRIVATE_NET"


def unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(ctypes.c_int(flags)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enter_namespace():
    """Moves this process into a new network namespace; raises OSError when it cannot."""
    uid, gid = os.geteuid(), os.getegid()
    if uid == 0:
        try:
            unshare(CLONE_NEWNET)
            return
        except OSError as e:
            if e.errno != errno.EPERM:
                raise
            # Root without CAP_SYS_ADMIN (a container): a user namespace may still be allowed.
    unshare(CLONE_NEWUSER | CLONE_NEWNET)
    write("/proc/self/setgroups", "deny")
    write("/proc/self/uid_map", "%d %d 1\n" % (uid, uid))
    write("/proc/self/gid_map", "%d %d 1\n" % (gid, gid))


def bring_up_loopback():
    """Sets `lo` up; a new namespace starts with it down. Needs the namespace's
    CAP_NET_ADMIN, which this process holds until it runs the command."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        name = b"lo".ljust(16, b"\0")
        req = struct.pack("16sh22x", name, 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sh22x", name, flags | IFF_UP))


def only_loopback():
    """True when the namespace has no interface but `lo`."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: private_net.py COMMAND [ARG...]")
    command = sys.argv[1:]
    try:
        enter_namespace()
        bring_up_loopback()
    except OSError as e:
        print("SKIPPED: no private network namespace here (%s); tests that use the mail bridge's "
              "ports never run on the shared loopback" % e, flush=True)
        sys.exit(SKIPPED)
    if not only_loopback():
        sys.exit("private_net: the new namespace has more than loopback")
    os.environ[MARKER] = "1"
    try:
        os.execvp(command[0], command)
    except OSError as e:
        sys.exit("private_net: cannot run %s: %s" % (command[0], e))


if __name__ == "__main__":
    main()
