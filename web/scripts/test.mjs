// Type-checks the page, then runs every test/**/*.test.ts under node's test runner. Each test
// file is bundled by esbuild (node has no TypeScript of its own at this version).
//   node scripts/test.mjs [name-filter]
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(dirname(fileURLToPath(import.meta.url)));
const filter = process.argv[2] ?? "";

const check = spawnSync(join(here, "node_modules/.bin/tsc"), ["--noEmit", "-p", here], {
  stdio: "inherit",
});
if (check.status !== 0) process.exit(check.status ?? 1);

function testsUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return testsUnder(path);
    return name.endsWith(".test.ts") && path.includes(filter) ? [path] : [];
  });
}

const tests = testsUnder(join(here, "test"));
if (tests.length === 0) {
  console.error(`web tests: none match "${filter}"`);
  process.exit(1);
}
const out = mkdtempSync(join(tmpdir(), "kaldro-web-tests."));
try {
  const entryPoints = Object.fromEntries(
    tests.map((path) => [relative(join(here, "test"), path).replace(/\.ts$/, ""), path]),
  );
  await build({
    entryPoints,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outdir: out,
    outExtension: { ".js": ".mjs" },
    sourcemap: "inline",
    logLevel: "warning",
  });
  const bundled = Object.keys(entryPoints).map((name) => join(out, `${name}.mjs`));
  const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", ...bundled], {
    stdio: "inherit",
    env: { ...process.env, KALDRO_FIXTURES: resolve(here, "../tests/fixtures") },
  });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
