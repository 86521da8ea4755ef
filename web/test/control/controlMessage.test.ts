import assert from "node:assert/strict";
import { test } from "node:test";
import { ControlFramer } from "../../src/control/controlFramer";
import {
  controlMessageTypes,
  decodeControlMessage,
  encodeControlMessage,
  type ControlMessage,
} from "../../src/control/controlMessage";
import { estimatedEndSeconds, type SongInfo } from "../../src/control/controlRecords";
import type { Overview } from "../../src/control/overview";
import { fixtureBytes } from "../support/fixtures";

const utf8 = (text: string) => new TextEncoder().encode(text);
const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

function decoded(source: string | Uint8Array): ControlMessage {
  const result = decodeControlMessage(typeof source === "string" ? utf8(source) : source);
  if (!result.ok) throw new Error(result.error.description);
  return result.value;
}

function encoded(message: ControlMessage): string {
  const result = encodeControlMessage(message);
  if (!result.ok) throw new Error(result.error.description);
  return text(result.value);
}

function failureOf(source: string): string | undefined {
  const result = decodeControlMessage(utf8(source));
  return result.ok ? undefined : result.error.description;
}

// Each fixture, decoded and written again, gives the library's compact form: keys sorted,
// unknown keys and nulls gone, UUIDs in upper case, doubles with their ".0". That form is a
// fixed point: decoding it and writing it again gives the same bytes.
const fixtures: [string, string][] = [
  ["bye", '{"type":"bye"}'],
  ["nack", '{"sequences":[1201,1202],"streamID":7,"type":"nack"}'],
  [
    "pairingOffer",
    '{"pairingOffer":{"deviceID":"phone-A","deviceName":"Aki\'s phone","ephemeralPublicKey":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=","platform":"ios"},"type":"pairingOffer"}',
  ],
  [
    "transport",
    '{"transport":{"isPlaying":true,"songSample":-4410,"streamPosition":1048576,"tempo":98.5,"timeSignatureDenominator":8,"timeSignatureNumerator":7},"type":"transport"}',
  ],
  [
    "song",
    '{"song":{"cycle":{"endBar":9,"endBeat":1,"endSeconds":16.5,"isOn":true,"startBar":5,"startBeat":1,"startSeconds":8.0},' +
      '"endBar":33,"endBeat":2.5,"projectID":"P-42","projectName":"Nocturne","stoppedSeconds":12.25,' +
      '"trackOverviewsMaking":[2],"trackOverviewsReady":[1],"trackOverviewsWaiting":[],' +
      '"tracks":[{"muted":false,"name":"Piano","number":1,"soloed":false},{"muted":false,"name":"Bass","number":2,"soloed":true}]},"type":"song"}',
  ],
  [
    "overview",
    '{"overview":{"binSeconds":0.5,"peaks":"/wAA/w==","projectName":"Nocturne","rms":"gAAAgA==","sourceStamp":1765000000.5,"startSeconds":0.0,"track":2,"trackName":"Bass"},"type":"overview"}',
  ],
  ["transportResult", `{"result":{"id":"${id}","outcome":"appNotResponding"},"type":"transportResult"}`],
  ["command-seek", `{"command":{"action":"seek","id":"${id}","seconds":86399.9},"type":"transportCommand"}`],
  ["command-loop", `{"command":{"action":"loop","endSeconds":20.5,"id":"${id}","seconds":10.0},"type":"transportCommand"}`],
  ["command-solo", `{"command":{"action":"solo","id":"${id}","on":false,"track":9999},"type":"transportCommand"}`],
  ...["play", "stop", "overview", "loopOn", "loopOff", "clearSolo"].map(
    (action): [string, string] => [`command-${action}`, `{"command":{"action":"${action}","id":"${id}"},"type":"transportCommand"}`],
  ),
];

test("golden fixtures decode, and write back in the library's exact form", () => {
  for (const [name, written] of fixtures) {
    const message = decoded(fixtureBytes(`control/${name}.json`));
    assert.equal(encoded(message), written, name);
    assert.deepEqual(decoded(written), message, name);
  }
});

test("golden fixtures decode to the expected values", () => {
  const offer = decoded(fixtureBytes("control/pairingOffer.json"));
  assert.equal(offer.type, "pairingOffer");
  assert.equal(offer.type === "pairingOffer" && offer.pairingOffer.ephemeralPublicKey.length, 32);
  assert.deepEqual(decoded(fixtureBytes("control/transport.json")), {
    type: "transport",
    transport: { streamPosition: 1048576n, songSample: -4410n, isPlaying: true, tempo: 98.5, timeSignatureNumerator: 7n, timeSignatureDenominator: 8n },
  });
  assert.deepEqual(decoded(fixtureBytes("control/command-solo.json")), {
    type: "transportCommand",
    command: { id, action: "solo", track: 9999n, on: false },
  });
  const overview = decoded(fixtureBytes("control/overview.json"));
  assert.deepEqual(overview.type === "overview" && [...overview.overview.peaks], [255, 0, 0, 255]);
});

function smallOverview(): Overview {
  return { startSeconds: 0, binSeconds: 0.5, peaks: new Uint8Array([255, 0, 0, 255]), rms: new Uint8Array([128, 0, 0, 128]) };
}

// One message of every type, in declaration order, with every optional field present.
function everyMessage(): ControlMessage[] {
  const song: SongInfo = {
    projectName: "Nocturne",
    endBar: 33n,
    endBeat: 2.5,
    stoppedSeconds: 12.25,
    projectID: "P-42",
    cycle: { isOn: true, startSeconds: 8, endSeconds: 16.5, startBar: 5n, startBeat: 1n, endBar: 9n, endBeat: 1n },
    tracks: [
      { number: 1n, name: "Piano", soloed: false, muted: true },
      { number: 2n, name: "Bass", soloed: true, muted: false },
    ],
    trackOverviewsReady: [1n],
    trackOverviewsMaking: [2n, 3n],
    trackOverviewsWaiting: [],
  };
  return [
    { type: "pairingOffer", pairingOffer: { deviceID: "mac-1", deviceName: "Studio", platform: "mac", ephemeralPublicKey: new Uint8Array(32).fill(7) } },
    { type: "pairingProof", pairingProof: new Uint8Array(16).fill(0xab) },
    { type: "pairingDecision", pairingDecision: true },
    { type: "hello", hello: { protocolVersion: 6n, deviceName: "Studio", appVersion: "1.2.3" } },
    { type: "streamInfo", streamInfo: { streamID: 0xffffffff, sampleRate: 96000, channels: 2, udpPort: 65535, projectName: "Nocturne" } },
    { type: "nack", streamID: 7, sequences: [1201, 1202, 0xffffffff] },
    { type: "playhead", playhead: { bar: 12n, beat: 3.5, seconds: 20.25, isPlaying: true, trackNumber: 4n, trackName: "Drums" } },
    { type: "ping", t: 18446744073709551615n },
    { type: "pong", t: 0n },
    {
      type: "transport",
      transport: { streamPosition: 1048576n, songSample: -9223372036854775808n, isPlaying: true, tempo: 98.5, timeSignatureNumerator: 7n, timeSignatureDenominator: 8n, isCycling: false },
    },
    { type: "song", song },
    { type: "transportCommand", command: { id, action: "loop", seconds: 10, endSeconds: 20.5, track: 3n, on: true } },
    { type: "transportResult", result: { id, outcome: "inspectorHidden" } },
    { type: "overview", overview: { ...smallOverview(), projectName: "Nocturne", track: 2n, trackName: "Bass", sourceStamp: 1765000000.5 } },
    { type: "pairingProofUnavailable" },
    { type: "bye" },
    { type: "pairingCommitment", pairingCommitment: new Uint8Array(32).fill(0xc1) },
    { type: "pairingNonce", pairingNonce: new Uint8Array(32).fill(0x2e) },
  ];
}

test("every type round-trips through the framer, in one stream", () => {
  const messages = everyMessage();
  assert.deepEqual(messages.map((m) => m.type), controlMessageTypes);
  const frames = messages.map((m) => {
    const frame = ControlFramer.frame(m);
    assert.ok(frame.ok, m.type);
    return frame.value;
  });
  const stream = new Uint8Array(frames.reduce((n, f) => n + f.length, 0));
  frames.reduce((at, f) => (stream.set(f, at), at + f.length), 0);
  const read = new ControlFramer().feed(stream);
  assert.ok(read.ok);
  assert.deepEqual(read.value, messages);
});

// The library's own expected texts (its test of the written conventions).
test("written forms match the library's", () => {
  const rows: [ControlMessage, string][] = [
    [
      { type: "transportCommand", command: { id: "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", action: "seek", seconds: 1.5 } },
      `{"command":{"action":"seek","id":"${id}","seconds":1.5},"type":"transportCommand"}`,
    ],
    [{ type: "nack", streamID: 7, sequences: [1201, 1202] }, '{"sequences":[1201,1202],"streamID":7,"type":"nack"}'],
    [{ type: "pairingProof", pairingProof: new Uint8Array(16) }, '{"pairingProof":"AAAAAAAAAAAAAAAAAAAAAA==","type":"pairingProof"}'],
    [{ type: "bye" }, '{"type":"bye"}'],
    [
      {
        type: "pairingOffer",
        pairingOffer: { deviceID: "w", deviceName: "", platform: "web", ephemeralPublicKey: new Uint8Array(0), securityVersion: 2n },
      },
      '{"pairingOffer":{"deviceID":"w","deviceName":"","ephemeralPublicKey":"","platform":"web","securityVersion":2},"type":"pairingOffer"}',
    ],
    [
      { type: "pairingOffer", pairingOffer: { deviceID: "w", deviceName: "", platform: "web", ephemeralPublicKey: new Uint8Array(0), securityVersion: 1n } },
      '{"pairingOffer":{"deviceID":"w","deviceName":"","ephemeralPublicKey":"","platform":"web"},"type":"pairingOffer"}',
    ],
    [{ type: "ping", t: 18446744073709551615n }, '{"t":18446744073709551615,"type":"ping"}'],
  ];
  for (const [message, written] of rows) assert.equal(encoded(message), written);
});

test("what cannot be written fails to encode", () => {
  const rows: [ControlMessage, string][] = [
    [{ type: "transport", transport: { streamPosition: 0n, songSample: 0n, isPlaying: true, tempo: Number.NaN } }, "tempo: a number is NaN or infinite"],
    [{ type: "overview", overview: { ...smallOverview(), binSeconds: Infinity } }, "binSeconds: a number is NaN or infinite"],
    [{ type: "playhead", playhead: { beat: -Infinity, isPlaying: false } }, "beat: a number is NaN or infinite"],
    [{ type: "hello", hello: { protocolVersion: 6n, deviceName: "\udcff", appVersion: "1" } }, "text is not UTF-8"],
    [{ type: "ping", t: -1n }, "t: an integer is out of range"],
  ];
  for (const [message, description] of rows) {
    const result = encodeControlMessage(message);
    assert.deepEqual(result.ok ? undefined : result.error.description, description);
  }
});

test("every kind is read by its type name", () => {
  const missing: (string | undefined)[] = [
    "missing pairingOffer", "missing pairingProof", "missing pairingDecision", "missing hello", "missing streamInfo",
    "missing sequences", "missing playhead", "missing t", "missing t", "missing transport", "missing song",
    "missing command", "missing result", "missing overview", undefined, undefined,
    "missing pairingCommitment", "missing pairingNonce",
  ];
  controlMessageTypes.forEach((type, i) => assert.equal(failureOf(`{"type":"${type}"}`), missing[i], type));
});

test("decoding checks and limits", () => {
  const nack = (count: number) => JSON.stringify({ type: "nack", streamID: 1, sequences: Array.from({ length: count }, (_, i) => i) });
  const proof = (bytes: number) => `{"type":"pairingProof","pairingProof":"${Buffer.alloc(bytes, 1).toString("base64")}"}`;
  const song = (letters: number, letter: string) => JSON.stringify({ type: "song", song: { projectName: letter.repeat(letters) } });
  const command = (fields: object) => JSON.stringify({ type: "transportCommand", command: { ...fields, id } });
  const rows: [string, string | undefined][] = [
    ['{"type":"bye"}', undefined],
    ['{"type":"pairingProofUnavailable","extra":[1,2,{"x":null}]}', undefined],
    [proof(15), "bad proof length"],
    [proof(16), undefined],
    [proof(17), "bad proof length"],
    [nack(0), undefined],
    [nack(1024), undefined],
    [nack(1025), "too many sequences"],
    [song(512, "あ"), undefined], // multi-byte letters count as one each
    [song(513, "あ"), "name too long"],
    [song(512, "e\u0301"), undefined], // e + combining accent: one character
    [song(513, "a"), "name too long"],
    ['{"type":"song","song":{}}', undefined],
    [command({ action: "seek", seconds: 86399.9 }), undefined],
    [command({ action: "seek", seconds: 86400 }), "bad command"],
    [command({ action: "seek", seconds: -0.5 }), "bad command"],
    [command({ action: "seek" }), "bad command"],
    [command({ action: "loop", seconds: 10, endSeconds: 10 }), "bad command"],
    [command({ action: "loop", seconds: 10, endSeconds: 10.5 }), undefined],
    [command({ action: "loop", endSeconds: 10.5 }), "bad command"],
    [command({ action: "solo", track: 0, on: true }), "bad command"],
    [command({ action: "solo", track: 10000, on: true }), "bad command"],
    [command({ action: "solo", track: 5 }), "bad command"],
    [command({ action: "solo", track: 9999, on: false }), undefined],
    [command({ action: "clearSolo" }), undefined],
    [command({ action: "play", seconds: -7 }), undefined],
    [command({ action: "rewind" }), "unknown action"],
    [`{"type":"transportResult","result":{"id":"${id}","outcome":"maybe"}}`, "unknown outcome"],
    ['{"type":"overview","overview":{"startSeconds":0,"binSeconds":0.001,"peaks":"AA==","rms":"AA=="}}', "bad overview"],
    ['{"type":"tempo"}', "unknown type"],
    ["[]", "not an object"],
    ["{", "not JSON"],
  ];
  for (const [source, failure] of rows) assert.equal(failureOf(source), failure, source.slice(0, 100));
});

test("nulls, integers and value forms", () => {
  const stream = (fields: string) => `{"type":"streamInfo","streamInfo":{"streamID":1,"sampleRate":48000,${fields}}}`;
  const transport = (songSample: string, isPlaying = "false") =>
    `{"type":"transport","transport":{"streamPosition":0,"songSample":${songSample},"isPlaying":${isPlaying}}}`;
  const rows: [string, boolean][] = [
    [stream('"channels":2,"udpPort":5000,"projectName":null'), true], // null optional: absent
    [stream('"channels":2,"udpPort":null'), false], // null required
    [stream('"channels":2'), false],
    [stream('"channels":2,"udpPort":-1'), false],
    [stream('"channels":256,"udpPort":5000'), false],
    [stream('"channels":2,"udpPort":65536'), false],
    [stream('"channels":2.0,"udpPort":5000'), true], // a whole number
    [stream('"channels":2.5,"udpPort":5000'), false],
    [stream('"channels":"2","udpPort":5000'), false],
    [stream('"channels":-0,"udpPort":5000'), true],
    [stream('"channels":-0.0,"udpPort":5000'), true],
    ['{"type":"ping","t":18446744073709551615}', true],
    ['{"type":"ping","t":18446744073709551616}', false],
    ['{"type":"ping","t":1.8446744073709552e19}', false], // rounds onto the limit: refused
    ['{"type":"ping","t":-1}', false],
    [transport("-9223372036854775808"), true],
    [transport("0", "0"), false],
    [transport("-9223372036854775809"), false],
    [transport("-9.3e18"), false],
    [transport("-9.2e18"), true],
    [transport("-9223372036854775808.0"), false], // as a double it sits on the exclusive bound
    ['{"type":"pairingDecision","pairingDecision":"yes"}', false],
    ['{"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAAAA"}', false], // no padding
    ['{"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAAAB=="}', false], // stray bits
    ['{"type":"pairingProof","pairingProof":"AAAAAAAAAAAAAAAAAAAA-_=="}', false], // URL alphabet
    ['{"type":"transportResult","result":{"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","outcome":"done"}}', true],
    ['{"type":"transportResult","result":{"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","outcome":"done"}}', false],
    ['{"type":"Bye"}', false],
    ['{"kind":"bye"}', false],
    ['["bye"]', false],
    ['{"type":"bye","type":"ping","t":1}', true], // duplicate keys: the last one holds
  ];
  for (const [source, decodes] of rows) assert.equal(failureOf(source) === undefined, decodes, source);
  assert.deepEqual(decoded('{"type":"bye","type":"ping","t":1}'), { type: "ping", t: 1n });
});

test("bad input never crashes, and a long escaped text still fits", () => {
  const cases = ["", "null", "1e400", "-0", "[".repeat(100000), '{"type":"tempo","x":1e400}', '{"type":"bye","x":"\uFFFD"}'.replace("\uFFFD", "\\udfff")];
  for (const source of cases) assert.notEqual(failureOf(source), undefined, source.slice(0, 40));
  assert.notEqual(decodeControlMessage(new Uint8Array([0x7b, 0x22, 0xff, 0x22, 0x7d])).ok, true);
  let escapes = '{"type":"hello","hello":{"deviceName":"';
  let count = 0;
  for (; escapes.length < 65480; count += 1) escapes += "\\u00e9";
  escapes += '","appVersion":"1","protocolVersion":6}}';
  const hello = decoded(escapes);
  assert.equal(hello.type === "hello" && hello.hello.deviceName.length, count);
});

test("a song's estimated end", () => {
  const rows: [bigint | undefined, number | undefined, number, bigint, bigint, number | undefined][] = [
    [1n, undefined, 120, 4n, 4n, 0],
    [3n, 2.0, 120, 4n, 4n, 4.5],
    [3n, 0.5, 120, 4n, 4n, 4.0], // a beat below 1 counts as 1
    [5n, 1, 60, 6n, 8n, 12.0], // eighth-note beats
    [undefined, 2.0, 120, 4n, 4n, undefined],
    [0n, undefined, 120, 4n, 4n, undefined],
    [3n, undefined, 0, 4n, 4n, undefined],
    [3n, undefined, 120, 0n, 4n, undefined],
    [3n, undefined, 120, 4n, 0n, undefined],
    [3n, undefined, Number.NaN, 4n, 4n, undefined],
    [3n, Infinity, 120, 4n, 4n, undefined],
  ];
  for (const [endBar, endBeat, tempo, numerator, denominator, seconds] of rows) {
    const song: SongInfo = {};
    if (endBar !== undefined) song.endBar = endBar;
    if (endBeat !== undefined) song.endBeat = endBeat;
    assert.equal(estimatedEndSeconds(song, tempo, numerator, denominator), seconds);
  }
});
