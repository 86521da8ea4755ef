import { base64Decoded, base64Encoded } from "./base64";
import { isJsonNumber, isJsonObject, type JsonObject, type JsonValue } from "./jsonValue";
import { canonicalUuid } from "./uuid";

// Field-level reading and writing for the JSON forms of control records and messages. Readers
// throw ReadFailure and writers WriteFailure, with the library's texts; the codecs catch them
// and return values, so nothing is thrown past them.

export class ReadFailure extends Error {
  constructor(readonly description: string) {
    super(description);
  }
}

export class WriteFailure extends Error {
  constructor(readonly description: string) {
    super(description);
  }
}

export function fail(description: string): never {
  throw new ReadFailure(description);
}

export function asObject(value: JsonValue, key: string): JsonObject {
  if (!isJsonObject(value)) fail(`not an object: ${key}`);
  return value;
}

export function asArray(value: JsonValue, key: string): JsonValue[] {
  if (!Array.isArray(value)) fail(`not an array: ${key}`);
  return value;
}

/** The value under `key`, or undefined when the key is missing or null. */
export function present(o: JsonObject, key: string): JsonValue | undefined {
  const value = o.get(key);
  return value === null ? undefined : value;
}

export type Reader<T> = (value: JsonValue, key: string) => T;

export function required<T>(o: JsonObject, key: string, read: Reader<T>): T {
  const value = present(o, key);
  if (value === undefined) fail(`missing ${key}`);
  return read(value, key);
}

export function optional<T>(o: JsonObject, key: string, read: Reader<T>): T | undefined {
  const value = present(o, key);
  return value === undefined ? undefined : read(value, key);
}

export interface IntegerRange {
  readonly min: bigint;
  readonly max: bigint;
}
export const uint8: IntegerRange = { min: 0n, max: 0xffn };
export const uint16: IntegerRange = { min: 0n, max: 0xffffn };
export const uint32: IntegerRange = { min: 0n, max: 0xffffffffn };
export const uint64: IntegerRange = { min: 0n, max: (1n << 64n) - 1n };
export const int64: IntegerRange = { min: -(1n << 63n), max: (1n << 63n) - 1n };

/** A whole number that fits `range`; a double with no fraction (7.0) fits too. */
export function integer(range: IntegerRange): Reader<bigint> {
  // Both bounds exclusive and computed in doubles, as the library does: a literal just beyond
  // a 64-bit limit rounds onto the limit and must not pass as fitting.
  const upper = Number(range.max) + 1;
  const lower = Number(range.min) - 1;
  return (value, key) => {
    if (isJsonNumber(value)) {
      if (value.number !== "float") {
        if (value.value >= range.min && value.value <= range.max) return value.value;
      } else {
        const d = value.value;
        if (Number.isFinite(d) && d === Math.trunc(d) && d > lower && d < upper) return BigInt(d);
      }
    }
    fail(`bad integer: ${key}`);
  };
}

/** An integer field of at most 32 bits, held as a number. */
export function smallInteger(range: IntegerRange): Reader<number> {
  const read = integer(range);
  return (value, key) => Number(read(value, key));
}

export function integerList<T>(read: Reader<T>): Reader<T[]> {
  return (value, key) => asArray(value, key).map((element) => read(element, key));
}

export const bool: Reader<boolean> = (value, key) => {
  if (typeof value !== "boolean") fail(`not a Boolean: ${key}`);
  return value;
};

export const double: Reader<number> = (value, key) => {
  if (!isJsonNumber(value)) fail(`not a number: ${key}`);
  return Number(value.value);
};

export const string: Reader<string> = (value, key) => {
  if (typeof value !== "string") fail(`not a string: ${key}`);
  return value;
};

export const bytes: Reader<Uint8Array> = (value, key) => {
  const decoded = typeof value === "string" ? base64Decoded(value) : undefined;
  if (decoded === undefined) fail(`not base64: ${key}`);
  return decoded;
};

export const uuid: Reader<string> = (value, key) => {
  const id = typeof value === "string" ? canonicalUuid(value) : undefined;
  if (id === undefined) fail(`not a UUID: ${key}`);
  return id;
};

// Writing ----------------------------------------------------------------------------------

export type Writer<T> = (field: T) => JsonValue;

export const writeDouble: Writer<number> = (number) => {
  if (!Number.isFinite(number)) throw new WriteFailure("a number is NaN or infinite");
  return { number: "float", value: number };
};

export function writeInteger(range: IntegerRange): Writer<bigint | number> {
  return (field) => {
    // A value the library's field types could not hold cannot be written.
    if (typeof field === "number" && !Number.isSafeInteger(field)) throw new WriteFailure("not an integer");
    const value = BigInt(field);
    if (value < range.min || value > range.max) throw new WriteFailure("an integer is out of range");
    return { number: range.min < 0n ? "integer" : "unsigned", value };
  };
}

export function writeList<T>(write: Writer<T>): Writer<readonly T[]> {
  return (list) => list.map(write);
}

export const writeBool: Writer<boolean> = (flag) => flag;
export const writeString: Writer<string> = (text) => text;
export const writeBytes: Writer<Uint8Array> = (data) => base64Encoded(data);
export const writeUuid: Writer<string> = (id) => {
  const canonical = canonicalUuid(id);
  if (canonical === undefined) throw new WriteFailure("not a UUID");
  return canonical;
};

/** Sets `key` when `field` is present; a failure names the key, as the library's texts do. */
export function put<T>(o: JsonObject, key: string, field: T | undefined, write: Writer<T>): void {
  if (field === undefined) return;
  try {
    o.set(key, write(field));
  } catch (error) {
    if (error instanceof WriteFailure) throw new WriteFailure(`${key}: ${error.description}`);
    throw error;
  }
}
