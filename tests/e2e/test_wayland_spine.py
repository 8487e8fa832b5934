"""The spine's end-to-end cases (the page bridge, the tick, where links go) on a headless
Wayland desktop: the very cases of test_bridge and test_navigation, with the shell as a
Wayland client of sway instead of an X client of Xvfb."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_bridge  # noqa: E402
import test_navigation  # noqa: E402
from harness import WaylandDesktop  # noqa: E402


class WaylandBridgeTest(test_bridge.BridgeTest):
    desktop_class = WaylandDesktop


class WaylandNavigationTest(test_navigation.NavigationTest):
    desktop_class = WaylandDesktop


if __name__ == "__main__":
    unittest.main()
