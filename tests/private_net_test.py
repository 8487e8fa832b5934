#!/usr/bin/python3
"""tests/private_net.py: the command runs where the machine's loopback listeners are
out of sight and the bridge's ports are free, with the caller's own user id."""
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "private_net.py")

INSIDE = r"""
import json, os, socket
seen = {"uid": os.getuid(), "interfaces": [n for _, n in socket.if_nameindex()], "ports": {}}
for port in (1143, 1025):
    probe = socket.socket()
    probe.settimeout(2)
    reached = probe.connect_ex(("127.0.0.1", port)) == 0
    probe.close()
    own = socket.socket()
    own.bind(("127.0.0.1", port))  # fails when the port is taken here
    own.listen()
    peer = socket.create_connection(("127.0.0.1", port), timeout=2)
    peer.close()
    own.close()
    seen["ports"][port] = reached
print(json.dumps(seen))
"""


class PrivateNet(unittest.TestCase):
    def test_the_bridge_ports_inside_are_free_while_held_outside(self):
        held = []
        for port in (1143, 1025):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
                s.listen()
                held.append(s)
            except OSError:
                s.close()  # a real bridge holds it: the case stands all the same
        try:
            p = subprocess.run(["/usr/bin/python3", WRAPPER, "/usr/bin/python3", "-c", INSIDE],
                               capture_output=True, text=True, timeout=60)
        finally:
            for s in held:
                s.close()
        if p.returncode == 77:
            self.skipTest(p.stdout.strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        import json
        seen = json.loads(p.stdout)
        self.assertEqual(seen["uid"], os.getuid())
        self.assertEqual(seen["interfaces"], ["lo"])
        # Nothing listening outside is reachable inside, and the ports can be had there.
        self.assertEqual(seen["ports"], {"1143": False, "1025": False})

    def test_exit_status_is_the_commands(self):
        p = subprocess.run(["/usr/bin/python3", WRAPPER, "/bin/sh", "-c", "exit 5"], capture_output=True)
        if p.returncode == 77:
            self.skipTest(p.stdout.decode().strip())
        self.assertEqual(p.returncode, 5)


if __name__ == "__main__":
    unittest.main()
