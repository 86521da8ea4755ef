import { prefixOfWholeCharacters } from "../control/characters";
import { canonicalUuid, randomUuid } from "../control/uuid";
import { maxDeviceNameBytes } from "./pairingCoordinator";

// The page's own identity in pairing: a device ID made once and kept ("web-" and a random
// UUID, as the plug-in's is "mac-" and one), and a display name the user can change.

/** The platform word the page sends in its offers. */
export const pagePlatform = "web";

export const deviceIDKey = "kaldro.monitor.deviceID";
export const deviceNameKey = "kaldro.monitor.deviceName";

/** The part of Web Storage the identity needs (localStorage in the page). */
export interface IdentityStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** What the page can learn of its browser (userAgentData exists only in secure contexts, so mostly the user agent). */
export interface BrowserDescription {
  userAgent: string;
  userAgentData?: { brands?: readonly { brand: string }[]; platform?: string; mobile?: boolean };
}

function read(storage: IdentityStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null; // storage refused: treated as empty
  }
}

function store(storage: IdentityStorage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // Storage refused: the value lasts as long as the page.
  }
}

function isPageDeviceID(text: string): boolean {
  return text.startsWith("web-") && canonicalUuid(text.slice(4)) === text.slice(4);
}

/** The stored device ID, made and stored on first use. */
export function pageDeviceID(storage: IdentityStorage): string {
  const stored = read(storage, deviceIDKey);
  if (stored !== null && isPageDeviceID(stored)) return stored;
  const made = `web-${randomUuid()}`;
  store(storage, deviceIDKey, made);
  return made;
}

/** The stored name, or one made from the browser and platform. */
export function pageDeviceName(storage: IdentityStorage, browser: BrowserDescription): string {
  const stored = read(storage, deviceNameKey);
  return stored !== null && stored.trim() !== "" ? fitName(stored) : defaultDeviceName(browser);
}

/** Stores the user's name (trimmed, cut to what an offer may carry); an empty name goes back to the default. */
export function setPageDeviceName(storage: IdentityStorage, name: string, browser: BrowserDescription): string {
  const fitted = fitName(name);
  store(storage, deviceNameKey, fitted);
  return fitted !== "" ? fitted : defaultDeviceName(browser);
}

function fitName(name: string): string {
  return prefixOfWholeCharacters(name.trim(), maxDeviceNameBytes);
}

const browsers: readonly [RegExp, string][] = [
  [/\bEdg(A|iOS|e)?\//, "Edge"],
  [/\b(OPR|Opera)\//, "Opera"],
  [/\bSamsungBrowser\//, "Samsung Internet"],
  [/\b(Firefox|FxiOS)\//, "Firefox"],
  [/\b(Chrome|HeadlessChrome|CriOS|Chromium)\//, "Chrome"],
  [/\bSafari\//, "Safari"],
];

const platforms: readonly [RegExp, string][] = [
  [/\biPhone\b/, "iPhone"],
  [/\biPad\b/, "iPad"],
  [/\bAndroid\b/, "Android"],
  [/\bCrOS\b/, "ChromeOS"],
  [/\bMac OS X\b|\bMacintosh\b/, "Mac"],
  [/\bWindows\b/, "Windows"],
  [/\bLinux\b/, "Linux"],
];

/** "Chrome on Android", "Safari on iPhone", …: what the plug-in's panel shows for a new page. */
export function defaultDeviceName(browser: BrowserDescription): string {
  const data = browser.userAgentData;
  // Client hints name real brands beside deliberately odd ones ("Not A;Brand").
  const brand = data?.brands
    ?.map((b) => b.brand)
    .find((name) => !/not.?a.?brand/i.test(name) && name !== "Chromium")
    ?? data?.brands?.find((b) => b.brand === "Chromium")?.brand;
  const name = brand?.replace(/^Google /, "").replace(/^Microsoft /, "") ?? browsers.find(([pattern]) => pattern.test(browser.userAgent))?.[1];
  const platform = data?.platform || platforms.find(([pattern]) => pattern.test(browser.userAgent))?.[1];
  const described = [name ?? "Browser", platform].filter((part) => part !== undefined && part !== "").join(" on ");
  return prefixOfWholeCharacters(described, maxDeviceNameBytes);
}
