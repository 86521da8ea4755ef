// Bundles the page into one HTML, one JS and one CSS file.
//   node scripts/build.mjs [--out DIR]   (default: dist)
import { build } from "esbuild";
import { copyFile, mkdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(dirname(fileURLToPath(import.meta.url)));
const at = process.argv.indexOf("--out");
const out = resolve(at > 0 ? process.argv[at + 1] : join(here, "dist"));

await mkdir(out, { recursive: true });
await build({
  entryPoints: { app: join(here, "src/main.ts") },
  bundle: true,
  format: "iife",
  target: ["es2020", "safari14.1"],
  minify: true,
  sourcemap: false,
  legalComments: "eof",
  outdir: out,
  logLevel: "warning",
});
await build({
  entryPoints: { app: join(here, "src/ui/app.css") },
  bundle: true,
  minify: true,
  outdir: out,
  logLevel: "warning",
});
await copyFile(join(here, "src/ui/index.html"), join(out, "index.html"));
