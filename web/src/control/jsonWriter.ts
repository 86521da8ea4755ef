import { doubleText } from "./doubleText";
import { isJsonNumber, isJsonObject, type JsonValue } from "./jsonValue";

// Compact JSON text exactly as the library writes it (nlohmann::json dump()): no spaces, keys
// in ascending order of their UTF-8 bytes, "/" and non-ASCII text unescaped, control
// characters as \b \f \n \r \t or \u00xx (lower-case), doubles as doubleText.

export class TextNotUTF8 extends Error {
  constructor() {
    super("text is not UTF-8");
  }
}

/** The text of `value`; throws TextNotUTF8 for a string holding a lone surrogate. */
export function writeJson(value: JsonValue): string {
  const out: string[] = [];
  write(value, out);
  return out.join("");
}

// UTF-8 byte order is code point order, which UTF-16 code unit order is not.
export function compareCodePoints(a: string, b: string): number {
  const left = a[Symbol.iterator]();
  const right = b[Symbol.iterator]();
  for (;;) {
    const x = left.next();
    const y = right.next();
    if (x.done || y.done) return x.done && y.done ? 0 : x.done ? -1 : 1;
    const difference = x.value.codePointAt(0)! - y.value.codePointAt(0)!;
    if (difference !== 0) return difference;
  }
}

function write(value: JsonValue, out: string[]): void {
  if (value === null) out.push("null");
  else if (typeof value === "boolean") out.push(value ? "true" : "false");
  else if (typeof value === "string") out.push(quoted(value));
  else if (Array.isArray(value)) {
    out.push("[");
    value.forEach((element, index) => {
      if (index > 0) out.push(",");
      write(element, out);
    });
    out.push("]");
  } else if (isJsonObject(value)) {
    out.push("{");
    [...value.keys()].sort(compareCodePoints).forEach((key, index) => {
      if (index > 0) out.push(",");
      out.push(quoted(key), ":");
      write(value.get(key)!, out);
    });
    out.push("}");
  } else if (isJsonNumber(value)) {
    out.push(value.number === "float" ? doubleText(value.value) : value.value.toString());
  }
}

const shortEscapes: Record<number, string> = { 8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r", 34: '\\"', 92: "\\\\" };

function quoted(text: string): string {
  let out = '"';
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code >= 0xd800 && code <= 0xdfff) {
      const next = text.charCodeAt(i + 1);
      if (code > 0xdbff || !(next >= 0xdc00 && next <= 0xdfff)) throw new TextNotUTF8();
      i += 1;
      continue;
    }
    if (code >= 0x20 && code !== 34 && code !== 92) continue;
    out += text.slice(start, i) + (shortEscapes[code] ?? "\\u" + code.toString(16).padStart(4, "0"));
    start = i + 1;
  }
  return out + text.slice(start) + '"';
}
