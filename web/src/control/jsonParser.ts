import type { JsonNumber, JsonObject, JsonValue } from "./jsonValue";

// A strict JSON reader that accepts exactly what the library's reader (nlohmann::json, no
// comments) accepts: UTF-8 only, one leading byte-order mark skipped, escaped surrogates only
// in pairs, integers kept exact up to 64 bits (beyond that they become doubles), doubles that
// overflow refused, the last of repeated keys kept. It keeps its own stack instead of
// recursing, so no nesting depth can exhaust the call stack.

const decoder = new TextDecoder("utf-8", { fatal: true });
const numberPattern = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
const maxUnsigned = (1n << 64n) - 1n;
const minSigned = -(1n << 63n);

class Syntax extends Error {}

type Open = { array: JsonValue[] } | { object: JsonObject; key: string };

/** The value of `bytes`, or undefined when they are not one JSON text. */
export function parseJson(bytes: Uint8Array): JsonValue | undefined {
  let text: string;
  try {
    text = decoder.decode(bytes); // drops one leading byte-order mark
  } catch {
    return undefined;
  }
  try {
    return new Reader(text).document();
  } catch (error) {
    if (error instanceof Syntax) return undefined;
    throw error;
  }
}

class Reader {
  private at = 0;

  constructor(private readonly text: string) {}

  document(): JsonValue {
    const stack: Open[] = [];
    this.skipSpace();
    for (;;) {
      let value = this.openOrScalar(stack);
      if (value === undefined) continue; // a container opened: read its first element
      // Close every container the value completes.
      for (;;) {
        const top = stack[stack.length - 1];
        if (top === undefined) {
          this.skipSpace();
          if (this.at !== this.text.length) throw new Syntax();
          return value;
        }
        if ("array" in top) top.array.push(value);
        else top.object.set(top.key, value);
        this.skipSpace();
        const c = this.text[this.at++];
        if (c === ",") {
          this.skipSpace();
          if ("object" in top) top.key = this.key();
          break;
        }
        if (c !== ("array" in top ? "]" : "}")) throw new Syntax();
        stack.pop();
        value = "array" in top ? top.array : top.object;
      }
    }
  }

  // A scalar, an empty container, or undefined after pushing a container that has elements.
  private openOrScalar(stack: Open[]): JsonValue | undefined {
    const c = this.text[this.at];
    if (c === "[" || c === "{") {
      this.at += 1;
      this.skipSpace();
      if (this.text[this.at] === (c === "[" ? "]" : "}")) {
        this.at += 1;
        return c === "[" ? [] : new Map();
      }
      stack.push(c === "[" ? { array: [] } : { object: new Map(), key: this.key() });
      return undefined;
    }
    if (c === '"') return this.string();
    if (c === "-" || (c !== undefined && c >= "0" && c <= "9")) return this.number();
    for (const [word, value] of [["true", true], ["false", false], ["null", null]] as const) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    throw new Syntax();
  }

  private key(): string {
    if (this.text[this.at] !== '"') throw new Syntax();
    const key = this.string();
    this.skipSpace();
    if (this.text[this.at++] !== ":") throw new Syntax();
    this.skipSpace();
    return key;
  }

  private skipSpace(): void {
    for (;;) {
      const c = this.text[this.at];
      if (c !== " " && c !== "\t" && c !== "\n" && c !== "\r") return;
      this.at += 1;
    }
  }

  private string(): string {
    const text = this.text;
    this.at += 1; // the opening quote
    let out = "";
    let start = this.at;
    for (;;) {
      const code = text.charCodeAt(this.at);
      if (Number.isNaN(code) || code < 0x20) throw new Syntax();
      if (code === 0x22) {
        out += text.slice(start, this.at);
        this.at += 1;
        return out;
      }
      if (code !== 0x5c) {
        this.at += 1;
        continue;
      }
      out += text.slice(start, this.at);
      out += this.escape();
      start = this.at;
    }
  }

  private escape(): string {
    const c = this.text[this.at + 1];
    this.at += 2;
    switch (c) {
      case '"':
      case "\\":
      case "/":
        return c;
      case "b":
        return "\b";
      case "f":
        return "\f";
      case "n":
        return "\n";
      case "r":
        return "\r";
      case "t":
        return "\t";
      case "u": {
        const first = this.hex4();
        if (first >= 0xdc00 && first <= 0xdfff) throw new Syntax();
        if (first < 0xd800 || first > 0xdbff) return String.fromCharCode(first);
        if (this.text[this.at] !== "\\" || this.text[this.at + 1] !== "u") throw new Syntax();
        this.at += 2;
        const second = this.hex4();
        if (second < 0xdc00 || second > 0xdfff) throw new Syntax();
        return String.fromCharCode(first, second);
      }
      default:
        throw new Syntax();
    }
  }

  private hex4(): number {
    const digits = this.text.slice(this.at, this.at + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(digits)) throw new Syntax();
    this.at += 4;
    return parseInt(digits, 16);
  }

  private number(): JsonNumber {
    numberPattern.lastIndex = this.at;
    const match = numberPattern.exec(this.text);
    if (match === null) throw new Syntax();
    const token = match[0];
    this.at += token.length;
    if (match[1] === undefined && match[2] === undefined) {
      const value = BigInt(token);
      // Whole numbers that do not fit 64 bits are read as doubles, as the library does.
      if (!token.startsWith("-") && value <= maxUnsigned) return { number: "unsigned", value };
      if (token.startsWith("-") && value >= minSigned) return { number: "integer", value };
    }
    const value = Number(token);
    if (!Number.isFinite(value)) throw new Syntax();
    return { number: "float", value };
  }
}
