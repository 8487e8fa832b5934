// Prints what a declaration file says the page bridge has, as one line of JSON:
//   {"members": {"platform": "string", "relay": "function", ...},
//    "events": ["vantel:open-bot", ...]}
// The members are those of the type of `window.vantelDesktop`, each with the `typeof` its
// value must have; the events are the `vantel:` keys of WindowEventMap. The file is read
// with the TypeScript compiler's own type checker (tools/typescript), so members that come
// from base interfaces or aliases count as well. Exits 1 when the file does not compile.
//   node declared.js types/vantel-desktop.d.ts
"use strict";
const path = require("path");
const { createRequire } = require("module");

const tools = path.join(__dirname, "..", "..", "tools", "typescript", "package.json");
const ts = createRequire(tools)("typescript");

const file = path.resolve(process.argv[2]);
const program = ts.createProgram([file], {
  strict: true,
  noEmit: true,
  lib: ["lib.es2022.d.ts", "lib.dom.d.ts"],
  types: [],
});
const problems = ts.getPreEmitDiagnostics(program);
if (problems.length) {
  const host = { getCanonicalFileName: (f) => f, getCurrentDirectory: () => process.cwd(), getNewLine: () => "\n" };
  process.stderr.write(ts.formatDiagnostics(problems, host));
  process.exit(1);
}

const checker = program.getTypeChecker();
const source = program.getSourceFile(file);
const global = (name) => {
  const found = checker.getSymbolsInScope(source, ts.SymbolFlags.Interface).find((s) => s.name === name);
  if (!found) throw new Error("no interface " + name);
  return checker.getDeclaredTypeOfSymbol(found);
};

const typeofValue = (type) => {
  if (type.getCallSignatures().length) return "function";
  const f = type.flags;
  if (f & ts.TypeFlags.StringLike) return "string";
  if (f & ts.TypeFlags.NumberLike) return "number";
  if (f & ts.TypeFlags.BooleanLike) return "boolean";
  if (f & ts.TypeFlags.Union) {
    const kinds = new Set(type.types.map(typeofValue));
    if (kinds.size === 1) return [...kinds][0];
  }
  return "object";
};

const bridgeProperty = global("Window").getProperty("vantelDesktop");
if (!bridgeProperty) throw new Error("Window has no vantelDesktop");
const bridge = checker.getNonNullableType(checker.getTypeOfSymbolAtLocation(bridgeProperty, source));
const members = {};
for (const p of bridge.getProperties()) members[p.name] = typeofValue(checker.getTypeOfSymbolAtLocation(p, source));

const events = global("WindowEventMap")
  .getProperties()
  .map((p) => p.name)
  .filter((name) => name.startsWith("vantel:"))
  .sort();

process.stdout.write(JSON.stringify({ members, events }) + "\n");
