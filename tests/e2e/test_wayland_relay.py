"""The relay through the page on a headless Wayland desktop: the case of test_relay, with
the shell as a Wayland client of sway. CTest runs it in a network namespace of its own
(tests/private_net.py), as test_relay."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_relay  # noqa: E402
from harness import WaylandDesktop  # noqa: E402


class WaylandRelayThroughThePageTest(test_relay.RelayThroughThePageTest):
    desktop_class = WaylandDesktop


if __name__ == "__main__":
    unittest.main()
