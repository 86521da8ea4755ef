// The listening page in a real browser (Debian's Chromium, headless), against a running
// companion and plug-in: it lists the plug-in, pairs (the code confirmed on both sides), plays,
// and what it played is the loop bit for bit; play and stop move the transport; a reload
// resumes without a code.
//
//   node browser/listen.mjs --url URL --device ID --secure yes|no --loop LOOP.wav
//                           --player kaldro-demo-player --out DIR [--seconds N]
//
// Prints one JSON line of figures on success; exits 1 with the reason otherwise.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    url: { type: "string" },
    device: { type: "string" },
    secure: { type: "string" },
    loop: { type: "string" },
    player: { type: "string" },
    out: { type: "string" },
    seconds: { type: "string", default: "6" },
    "companion-pid": { type: "string" },
  },
});
for (const required of ["url", "device", "secure", "loop", "player", "out"]) {
  if (!options[required]) fail(`--${required} is missing`);
}
const patience = 30_000;

// CPU ticks (user + system) of the processes whose command name matches, from /proc.
function ticks(matches) {
  let total = 0;
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (!matches(pid, name)) continue;
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      total += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}
const ticksPerSecond = 100;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function fail(why) {
  console.error(`browser: ${why}`);
  process.exit(1);
}

// 32-bit float stereo WAV, as the demo player's comparison reads it.
function writeWav(path, sampleRate, left, right) {
  const frames = left.length;
  const data = Buffer.alloc(frames * 8);
  for (let i = 0; i < frames; i++) {
    data.writeFloatLE(left[i], i * 8);
    data.writeFloatLE(right[i], i * 8 + 4);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(sampleRate, 24);
  header.writeUInt32LE(sampleRate * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
  ],
});
try {
  const context = await browser.newContext({ viewport: { width: 360, height: 640 }, deviceScaleFactor: 2 });
  // The page's identity is the one the plug-in was told to confirm; and whether a code was ever
  // shown is noted from the first moment, so that a reload that asks for one is caught.
  await context.addInitScript((device) => {
    localStorage.setItem("kaldro.monitor.deviceID", device);
    window.__sawCode = false;
    new MutationObserver(() => {
      if (document.querySelector(".code")) window.__sawCode = true;
    }).observe(document, { childList: true, subtree: true });
  }, options.device);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  // The companion's own work without this page (announcing, the song, the transport), to take
  // away from what it spends while relaying.
  const idleStarted = Date.now();
  const idleBefore = ticks((pid) => pid === options["companion-pid"]);
  await new Promise((done) => setTimeout(done, 3000));
  const idleCompanion = (100 * (ticks((pid) => pid === options["companion-pid"]) - idleBefore)) / ticksPerSecond / ((Date.now() - idleStarted) / 1000);
  await page.goto(options.url);

  const secure = await page.evaluate(() => window.isSecureContext);
  if (secure !== (options.secure === "yes"))
    fail(`the page ${secure ? "is" : "is not"} a secure context at ${options.url}`);

  await page.locator("button.instance").first().click({ timeout: patience });
  await page.getByRole("button", { name: "一致", exact: true }).click({ timeout: patience });
  const tap = page.locator("button.tap");
  await tap.waitFor({ state: "visible", timeout: patience });
  await page.waitForFunction(() => !document.querySelector("button.tap")?.disabled, null, { timeout: patience });
  await tap.click();
  await page.waitForFunction(() => window.kaldroOutput?.recording().frames > 0, null, { timeout: patience });
  // While it plays: the audio waiting between the network and the output, and what the browser
  // and the companion spend.
  const started = Date.now();
  const browserTicks = () => ticks((_, name) => /chrom/i.test(name));
  const companionTicks = () => ticks((pid) => pid === options["companion-pid"]);
  const before = { browser: browserTicks(), companion: companionTicks() };
  const waits = [];
  while (Date.now() - started < Number(options.seconds) * 1000) {
    await page.waitForTimeout(250);
    const wait = await page.evaluate(() => {
      const listening = window.kaldroListening;
      const stats = listening?.stats();
      return stats ? stats.bufferedMilliseconds + listening.queuedMilliseconds() : undefined;
    });
    if (wait !== undefined) waits.push(wait);
  }
  const elapsed = (Date.now() - started) / 1000;
  const cpu = (after, before) => (100 * (after - before)) / ticksPerSecond / elapsed;
  const usage = { browser: cpu(browserTicks(), before.browser), companion: cpu(companionTicks(), before.companion) };

  const played = await page.evaluate(() => {
    const r = window.kaldroOutput.recording();
    return {
      sampleRate: r.sampleRate,
      frames: r.frames,
      left: Array.from(r.left.subarray(0, r.frames)),
      right: Array.from(r.right.subarray(0, r.frames)),
      runs: r.runs.length,
      path: window.kaldroOutput.path(),
      latency: window.kaldroOutput.latency(),
      stats: window.kaldroListening?.stats(),
    };
  });
  // Through the companion's relay the page and the plug-in speak security version 2.
  const security = await page.evaluate(() => document.querySelector(".stats .stat:last-child .stat-value")?.textContent);
  if (security !== "v2 暗号化") fail(`the page listened in "${security}", not security version 2`);
  const expectedPath = secure ? "worklet" : "scriptProcessor";
  if (!String(played.path).toLowerCase().includes(expectedPath.toLowerCase()))
    fail(`played through ${played.path}, not the ${expectedPath} path`);
  const heard = join(options.out, `heard-${secure ? "secure" : "insecure"}.wav`);
  writeWav(heard, played.sampleRate, played.left, played.right);
  let verdict;
  try {
    verdict = execFileSync(options.player, ["compare", options.loop, heard], { encoding: "utf8" }).trim();
  } catch (error) {
    verdict = String(error.stdout ?? error).trim();
  }
  if (!verdict.startsWith("bit-exact: yes"))
    fail(`what the page played is not the loop: ${verdict}; the receiver's figures: ${JSON.stringify(played.stats)}`);

  // Stop and play from the page reach the JACK transport, which the plug-in streams back.
  const transport = page.locator(".transport .play");
  for (const [label, state] of [
    ["停止", "停止中"],
    ["再生", "再生中"],
  ]) {
    await page.getByRole("button", { name: label, exact: true }).click();
    await page.waitForFunction((want) => document.querySelector(".transport .play")?.textContent?.includes(want), state, {
      timeout: patience,
    });
  }
  void transport;

  // A reload resumes with the stored key: no code this time.
  await page.reload();
  await page.evaluate(() => {
    window.__sawCode = Boolean(document.querySelector(".code"));
  });
  const listening = page.locator(".screen.listening");
  if (!(await listening.isVisible())) {
    const choose = page.locator("button.instance").first();
    await Promise.race([listening.waitFor({ timeout: patience }), choose.click({ timeout: patience }).catch(() => {})]);
    await listening.waitFor({ timeout: patience });
  }
  if (await page.evaluate(() => window.__sawCode)) fail("the reload asked for a code again");
  if (problems.length) fail(`the page threw: ${problems.join("; ")}`);

  // From the plug-in's render to the output: one packet's frames, what waits in the page, and
  // what the browser says its output adds (loopback's network time is next to nothing).
  const packetMs = (128 / played.sampleRate) * 1000;
  const latencyMs = packetMs + median(waits) + played.latency.seconds * 1000;
  console.log(
    JSON.stringify({
      secure,
      security,
      path: played.path,
      verdict,
      latencyMs: Math.round(latencyMs * 10) / 10,
      waitingMs: Math.round(median(waits) * 10) / 10,
      browserOutputMs: Math.round(played.latency.seconds * 1000 * 10) / 10,
      browserCpuPercent: Math.round(usage.browser * 10) / 10,
      companionCpuPercent: Math.round(usage.companion * 100) / 100,
      companionIdleCpuPercent: Math.round(idleCompanion * 100) / 100,
      // What the page's receiver counted: packets, their losses and the requests for them.
      receiver: played.stats,
    }),
  );
} finally {
  await browser.close();
}
