"""The page bridge's TypeScript declarations (types/vantel-desktop.d.ts), for tests that
hold them to the running shell: what they name (declared()) and whether values the page
really got have the declared types (type_errors()). Both use the TypeScript compiler
pinned in tools/typescript, which scripts/setup installs."""
import json
import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DECLARATIONS = os.path.join(ROOT, "types", "vantel-desktop.d.ts")
TSC = os.path.join(ROOT, "tools", "typescript", "node_modules", "typescript", "bin", "tsc")


def _node(*args):
    if not os.path.isfile(TSC):
        raise AssertionError("no TypeScript compiler at %s: run scripts/setup" % TSC)
    return subprocess.run(["node", *args], capture_output=True, text=True, timeout=120)


def declared():
    """{"members": {name: typeof of its value}, "events": sorted vantel: event names}."""
    done = _node(os.path.join(HERE, "declared.js"), DECLARATIONS)
    if done.returncode != 0:
        raise AssertionError("the declarations do not compile:\n" + done.stdout + done.stderr)
    return json.loads(done.stdout)


# Inside the checked file: the value a request's promise resolves with.
_PRELUDE = """/// <reference path=%s />
type Answer<K extends keyof VantelDesktop> =
  VantelDesktop[K] extends (...args: never[]) => Promise<infer R> ? R : never;
"""


def type_errors(checks):
    """Checks (label, TypeScript type, JSON value) triples with `tsc --strict`: each value
    is written as an object literal assigned to a constant of that type, so a member the
    type lacks fails as well as a missing or mistyped one. Returns {label: tsc's message}
    for the values that do not fit."""
    folder = tempfile.mkdtemp(prefix="vantel-types-")
    try:
        lines = (_PRELUDE % json.dumps(DECLARATIONS)).splitlines()
        label_at = {}
        for i, (label, type_text, value) in enumerate(checks):
            lines.append("// " + label)
            label_at[len(lines) + 1] = label
            lines.append("const observed%d: %s = %s;" % (i, type_text, json.dumps(value)))
        source = os.path.join(folder, "observed.ts")
        with open(source, "w") as f:
            f.write("\n".join(lines) + "\n")
        done = _node(TSC, "--noEmit", "--strict", "--lib", "es2022,dom", "--pretty", "false", source)
        errors = {}
        for line in done.stdout.splitlines():
            m = re.match(r"^.*observed\.ts\((\d+),\d+\): (error .*)$", line)
            if m:
                label = label_at.get(int(m.group(1)), "line %s" % m.group(1))
                errors[label] = (errors[label] + "; " if label in errors else "") + m.group(2)
            elif errors and line.startswith(" "):
                errors[label] += " " + line.strip()
            elif line.strip():
                errors.setdefault("tsc", "")
                errors["tsc"] += line + "\n"
        if done.returncode != 0 and not errors:
            errors["tsc"] = done.stdout + done.stderr
        return errors
    finally:
        shutil.rmtree(folder, ignore_errors=True)
