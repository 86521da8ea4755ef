import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultDeviceName, deviceIDKey, pageDeviceID, pageDeviceName, setPageDeviceName, type IdentityStorage } from "../../src/pairing/pageIdentity";

class MemoryStorage implements IdentityStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
}

const refusing: IdentityStorage = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("SecurityError");
  },
};

test("the device ID is made once and kept", () => {
  const storage = new MemoryStorage();
  const id = pageDeviceID(storage);
  assert.match(id, /^web-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
  assert.equal(pageDeviceID(storage), id);
  assert.notEqual(pageDeviceID(new MemoryStorage()), id);
  storage.setItem(deviceIDKey, "mac-not-ours");
  assert.notEqual(pageDeviceID(storage), "mac-not-ours");
  assert.match(pageDeviceID(refusing), /^web-/);
});

test("the default name comes from the browser and platform", () => {
  const rows: [Parameters<typeof defaultDeviceName>[0], string][] = [
    [
      { userAgent: "", userAgentData: { brands: [{ brand: "Not A(Brand" }, { brand: "Chromium" }, { brand: "Google Chrome" }], platform: "Android" } },
      "Chrome on Android",
    ],
    [{ userAgent: "", userAgentData: { brands: [{ brand: "Chromium" }, { brand: "Not_A Brand" }], platform: "Linux" } }, "Chromium on Linux"],
    [
      { userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1" },
      "Safari on iPhone",
    ],
    [{ userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 CriOS/123.0 Mobile/15E148 Safari/604.1" }, "Chrome on iPhone"],
    [{ userAgent: "Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0" }, "Firefox on Android"],
    [{ userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36 Edg/124.0" }, "Edge on Windows"],
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36" }, "Chrome on Linux"],
    [{ userAgent: "curious" }, "Browser"],
  ];
  for (const [browser, name] of rows) assert.equal(defaultDeviceName(browser), name);
});

test("the user's name is kept, trimmed and cut to what an offer carries", () => {
  const storage = new MemoryStorage();
  const browser = { userAgent: "Mozilla/5.0 (Android 14; Mobile; rv:125.0) Gecko/125.0 Firefox/125.0" };
  assert.equal(pageDeviceName(storage, browser), "Firefox on Android");
  assert.equal(setPageDeviceName(storage, "  Aki's phone ", browser), "Aki's phone");
  assert.equal(pageDeviceName(storage, browser), "Aki's phone");
  const long = setPageDeviceName(storage, "あ".repeat(100), browser);
  assert.equal(long, "あ".repeat(85)); // 255 of 256 bytes: no character is split
  assert.equal(setPageDeviceName(storage, "   ", browser), "Firefox on Android");
  assert.equal(pageDeviceName(storage, browser), "Firefox on Android");
});
