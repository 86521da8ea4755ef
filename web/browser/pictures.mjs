// The listening page's pictures for the docs, drawn by Debian's Chromium from the page's fixed
// scenes (no network, no audio), at a phone's and a desktop's size.
//
//   node browser/pictures.mjs --page BUILT_PAGE_DIR --out DIR     draw them into DIR
//   node browser/pictures.mjs --page BUILT_PAGE_DIR --check DIR   exit 1 unless DIR's are current
import { chromium } from "playwright-core";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: { page: { type: "string" }, out: { type: "string" }, check: { type: "string" } },
});
if (!options.page || (!options.out) === (!options.check)) {
  console.error("usage: pictures.mjs --page DIR (--out DIR | --check DIR)");
  process.exit(2);
}

const scenes = ["pairing", "playing"];
const sizes = [
  { name: "phone", width: 360, height: 640, scale: 2 },
  { name: "desktop", width: 1280, height: 800, scale: 1 },
];

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--font-render-hinting=none"],
});
const stale = [];
try {
  for (const size of sizes) {
    const context = await browser.newContext({ viewport: { width: size.width, height: size.height }, deviceScaleFactor: size.scale });
    const page = await context.newPage();
    for (const scene of scenes) {
      const url = `${pathToFileURL(join(resolve(options.page), "index.html"))}?scene=${scene}`;
      await page.goto(url);
      await page.evaluate(() => document.fonts.ready);
      const picture = await page.screenshot({ animations: "disabled" });
      const name = `${scene}-${size.name}.png`;
      if (options.out) {
        mkdirSync(options.out, { recursive: true });
        writeFileSync(join(options.out, name), picture);
      } else {
        let kept;
        try {
          kept = readFileSync(join(options.check, name));
        } catch {
          kept = undefined;
        }
        if (!kept || !kept.equals(picture)) stale.push(name);
      }
    }
    await context.close();
  }
} finally {
  await browser.close();
}
if (stale.length) {
  console.error(`pictures: not what the page draws today: ${stale.join(", ")} (run scripts/web-pictures)`);
  process.exit(1);
}
