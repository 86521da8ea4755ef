// The JSON values the control protocol reads and writes. A number keeps the kind its text
// gave it, as the library's reader does: a whole number without sign, a signed whole number,
// or a double. 64-bit integers therefore survive exactly, and "7.0" stays a double.

export type JsonNumber =
  | { readonly number: "unsigned" | "integer"; readonly value: bigint }
  | { readonly number: "float"; readonly value: number };

// A Map keeps any key (even "__proto__") and lets a repeated key replace the earlier one.
export type JsonObject = Map<string, JsonValue>;

export type JsonValue = null | boolean | string | JsonNumber | JsonValue[] | JsonObject;

export function isJsonObject(value: JsonValue): value is JsonObject {
  return value instanceof Map;
}

export function isJsonNumber(value: JsonValue): value is JsonNumber {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !(value instanceof Map);
}
