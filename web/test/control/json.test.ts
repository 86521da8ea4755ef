import assert from "node:assert/strict";
import { test } from "node:test";
import { doubleText } from "../../src/control/doubleText";
import { parseJson } from "../../src/control/jsonParser";
import type { JsonValue } from "../../src/control/jsonValue";
import { writeJson } from "../../src/control/jsonWriter";

const utf8 = (text: string) => new TextEncoder().encode(text);
const bits = (hex: string) => new DataView(new Uint8Array(hex.match(/../g)!.map((h) => parseInt(h, 16))).buffer).getFloat64(0);

// Expected texts are nlohmann::json's own output for these doubles (the library's writer). The
// last rows are doubles where its Grisu2 digits are not the shortest, unlike JavaScript's.
test("doubles are written as the library writes them", () => {
  const rows: [number, string][] = [
    [0, "0.0"],
    [-0, "-0.0"],
    [10, "10.0"],
    [0.1, "0.1"],
    [86399.9, "86399.9"],
    [1765000000.5, "1765000000.5"],
    [-4410, "-4410.0"],
    [1e15, "1e+15"],
    [123456789012345, "123456789012345.0"],
    [1e14, "100000000000000.0"],
    [1e16, "1e+16"],
    [123456789012345680, "1.2345678901234568e+17"],
    [0.0001, "0.0001"],
    [0.00001, "1e-05"],
    [5e-324, "5e-324"],
    [1.7976931348623157e308, "1.7976931348623157e+308"],
    [bits("C2E0C766A0EF2AFC"), "-147588850874711.87"],
    [bits("43633DEB6A1C1706"), "4.3328846914697264e+16"],
    [bits("40E61289EE4E26D5"), "45204.310340000004"],
    [bits("0A8AFCD257FA118D"), "7.0209800861438235e-258"],
  ];
  for (const [value, text] of rows) assert.equal(doubleText(value), text, String(value));
  assert.throws(() => doubleText(Number.NaN));
});

test("the writer is compact, sorts keys by code point and escapes as the library does", () => {
  const value: JsonValue = new Map<string, JsonValue>([
    ["z", [true, null, { number: "unsigned", value: 18446744073709551615n }]],
    ["a", "quote\" slash/ tab\t nul\u0000 del\u007f é 😀"],
    ["\uffff", { number: "integer", value: -9223372036854775808n }],
    ["😀", { number: "float", value: 2.5 }],
  ]);
  assert.equal(
    writeJson(value),
    '{"a":"quote\\" slash/ tab\\t nul\\u0000 del\u007f é 😀","z":[true,null,18446744073709551615],"\uffff":-9223372036854775808,"😀":2.5}',
  );
  assert.throws(() => writeJson("lone \ud800 surrogate"), /not UTF-8/);
});

test("the reader accepts and refuses what the library's reader does", () => {
  const accepted: [string, JsonValue][] = [
    ["\ufeff {\"a\" : [ ] }\r\n", new Map([["a", []]])],
    ['{"k":1,"k":2}', new Map([["k", { number: "unsigned", value: 2n }]])],
    ["18446744073709551615", { number: "unsigned", value: 18446744073709551615n }],
    ["18446744073709551616", { number: "float", value: 18446744073709551616 }],
    ["-9223372036854775808", { number: "integer", value: -9223372036854775808n }],
    ["-9223372036854775809", { number: "float", value: -9223372036854775809 }],
    ["-0", { number: "integer", value: 0n }],
    ["7.0", { number: "float", value: 7 }],
    ["1e-400", { number: "float", value: 0 }],
    ['"\\ud83d\\ude00\\u00e9\\/"', "😀é/"],
    ['{"__proto__":1}', new Map([["__proto__", { number: "unsigned", value: 1n }]])],
  ];
  for (const [text, value] of accepted) assert.deepEqual(parseJson(utf8(text)), value, text);
  const refused = [
    "",
    "{",
    "01",
    "1.",
    ".5",
    "+1",
    "1e400",
    "NaN",
    "[1,]",
    '{"a":1,}',
    "// c\n1",
    '"\\ud800"',
    '"\\udc00"',
    '"\\ud800\\u0041"',
    '"tab\there"',
    '"\\x41"',
    "\ufeff\ufeff1",
    "1 2",
  ];
  for (const text of refused) assert.equal(parseJson(utf8(text)), undefined, JSON.stringify(text));
  assert.equal(parseJson(new Uint8Array([0x22, 0xff, 0x22])), undefined, "invalid UTF-8");
  assert.equal(parseJson(new Uint8Array([0xef, 0xbb, 0x31])), undefined, "half a byte-order mark");
});

test("nesting deeper than any call stack neither crashes nor passes", () => {
  assert.equal(parseJson(utf8("[".repeat(100000))), undefined);
  const deep = parseJson(utf8("[".repeat(100000) + "]".repeat(100000)));
  assert.ok(Array.isArray(deep));
});
