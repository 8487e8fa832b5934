"""Reads, and clicks an item of, the context menu a program shows, through the desktop's
accessibility bus (AT-SPI): what a screen reader sees, without reading pixels.

    a11y_menu.py list            prints the open menu as JSON: [{"name", "role", "items"}]
    a11y_menu.py click NAME      activates the open menu's item of that name
    a11y_menu.py find APP ROLE   prints where the program APP shows its widgets of that
                                 role, as JSON [[x, y, width, height], …] (on X11 on the
                                 screen; on Wayland in the program's own surface)

Run with the session's environment (DBUS_SESSION_BUS_ADDRESS), by /usr/bin/python3."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MENU_ROLES = ("menu item", "check menu item", "radio menu item", "separator", "menu")


def menus(node, depth=0):
    """The menus below node that are showing, each as a list of its entries."""
    found = []
    if depth > 30:
        return found
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role_name() == "menu" and depth > 0 and child.get_parent().get_role_name() != "menu":
            states = child.get_state_set()
            if states.contains(Atspi.StateType.SHOWING):
                found.append(child)
                continue
        found.extend(menus(child, depth + 1))
    return found


def entries(menu):
    out = []
    for i in range(menu.get_child_count()):
        item = menu.get_child_at_index(i)
        if item is None or item.get_role_name() not in MENU_ROLES:
            continue
        entry = {"name": item.get_name(), "role": item.get_role_name()}
        if entry["role"] == "menu":
            entry["items"] = [e for e, _ in entries(item)]
        out.append((entry, item))
    return out


def open_menu():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for menu in menus(app):
            return menu
    return None


def find(app_name, role):
    out = []

    def walk(node, depth):
        if depth > 30:
            return
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            if child.get_role_name() == role:
                e = child.get_extents(Atspi.CoordType.SCREEN)
                if e.width > 1 and e.height > 1:
                    out.append([e.x, e.y, e.width, e.height])
            walk(child, depth + 1)
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == app_name:
            walk(app, 0)
    return out


def main():
    if sys.argv[1] == "find":
        print(json.dumps(find(sys.argv[2], sys.argv[3])))
        return 0
    menu = open_menu()
    if sys.argv[1] == "list":
        print(json.dumps([e for e, _ in entries(menu)] if menu is not None else None))
        return 0
    if sys.argv[1] == "click":
        for entry, item in entries(menu) if menu is not None else []:
            if entry["name"] == sys.argv[2]:
                item.get_action_iface().do_action(0)
                return 0
        print("no item %r in the open menu" % sys.argv[2], file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
