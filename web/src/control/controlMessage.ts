import { hasAtMostCharacters } from "./characters";
import {
  helloJSON,
  objectOf,
  overviewJSON,
  pairingOfferJSON,
  playheadJSON,
  songInfoJSON,
  streamInfoJSON,
  transportCommandJSON,
  transportJSON,
  transportResultJSON,
  type RecordCodec,
} from "./controlJSON";
import {
  isValidCommand,
  maxSongNameCharacters,
  type Hello,
  type PairingOffer,
  type Playhead,
  type SongInfo,
  type StreamInfo,
  type Transport,
  type TransportCommand,
  type TransportResult,
} from "./controlRecords";
import {
  asArray,
  bool,
  bytes,
  fail,
  put,
  ReadFailure,
  required,
  smallInteger,
  string,
  uint32,
  uint64,
  integer,
  writeBool,
  writeBytes,
  writeInteger,
  writeList,
  WriteFailure,
  present,
  asObject,
} from "./jsonFields";
import { parseJson } from "./jsonParser";
import { isJsonObject, type JsonObject, type JsonValue } from "./jsonValue";
import { TextNotUTF8, writeJson } from "./jsonWriter";
import { isValidOverview, type Overview } from "./overview";
import { failure, success, type Result } from "../common/result";

// The one message type of the control connection. Its JSON form is an object whose "type"
// names the case and whose other keys carry the payload; the fields here are named after
// those keys.
export type ControlMessage =
  | { type: "pairingOffer"; pairingOffer: PairingOffer }
  | { type: "pairingProof"; pairingProof: Uint8Array }
  | { type: "pairingDecision"; pairingDecision: boolean }
  | { type: "hello"; hello: Hello }
  | { type: "streamInfo"; streamInfo: StreamInfo }
  | { type: "nack"; streamID: number; sequences: number[] }
  | { type: "playhead"; playhead: Playhead }
  | { type: "ping"; t: bigint }
  | { type: "pong"; t: bigint }
  | { type: "transport"; transport: Transport }
  | { type: "song"; song: SongInfo }
  | { type: "transportCommand"; command: TransportCommand }
  | { type: "transportResult"; result: TransportResult }
  | { type: "overview"; overview: Overview }
  | { type: "pairingProofUnavailable" }
  | { type: "bye" }
  | { type: "pairingCommitment"; pairingCommitment: Uint8Array }
  | { type: "pairingNonce"; pairingNonce: Uint8Array };

export type ControlMessageType = ControlMessage["type"];

/** Every type, in declaration order. */
export const controlMessageTypes: readonly ControlMessageType[] = [
  "pairingOffer",
  "pairingProof",
  "pairingDecision",
  "hello",
  "streamInfo",
  "nack",
  "playhead",
  "ping",
  "pong",
  "transport",
  "song",
  "transportCommand",
  "transportResult",
  "overview",
  "pairingProofUnavailable",
  "bye",
  "pairingCommitment",
  "pairingNonce",
];

export const proofBytes = 16;
// Security version 2's committed code: the host's commitment, then each side's nonce.
export const commitmentBytes = 32;
export const pairingNonceBytes = 32;
export const maxNackSequences = 1024;

/** Why a message could not be written: "tempo: a number is NaN or infinite", "text is not UTF-8". */
export interface EncodingError {
  readonly description: string;
}

/** Why a message could not be read: "bad proof length", "too many sequences", "name too long", "bad command", "bad overview", … */
export interface DecodingError {
  readonly description: string;
}

// A record under its key, with the envelope's check of that record.
function recordPayload<R>(key: string, codec: RecordCodec<R>, check?: (record: R) => string | undefined) {
  return {
    write(o: JsonObject, record: R): void {
      o.set(key, objectOf(codec, record));
    },
    read(o: JsonObject): R {
      const value = present(o, key);
      if (value === undefined) fail(`missing ${key}`);
      const record = codec.read(asObject(value, "record"));
      const problem = check?.(record);
      if (problem !== undefined) fail(problem);
      return record;
    },
  };
}

const offerPayload = recordPayload("pairingOffer", pairingOfferJSON);
const helloPayload = recordPayload("hello", helloJSON);
const streamInfoPayload = recordPayload("streamInfo", streamInfoJSON);
const playheadPayload = recordPayload("playhead", playheadJSON);
const transportPayload = recordPayload("transport", transportJSON);
const songPayload = recordPayload("song", songInfoJSON, (song) =>
  song.projectName !== undefined && !hasAtMostCharacters(song.projectName, maxSongNameCharacters) ? "name too long" : undefined,
);
const commandPayload = recordPayload("command", transportCommandJSON, (command) => (isValidCommand(command) ? undefined : "bad command"));
const resultPayload = recordPayload("result", transportResultJSON);
const overviewPayload = recordPayload("overview", overviewJSON, (overview) => (isValidOverview(overview) ? undefined : "bad overview"));

function readPayload(o: JsonObject, type: string): ControlMessage {
  switch (type) {
    case "pairingOffer":
      return { type, pairingOffer: offerPayload.read(o) };
    case "pairingProof": {
      const proof = required(o, "pairingProof", bytes);
      if (proof.length !== proofBytes) fail("bad proof length");
      return { type, pairingProof: proof };
    }
    case "pairingDecision":
      return { type, pairingDecision: required(o, "pairingDecision", bool) };
    case "pairingCommitment": {
      const commitment = required(o, "pairingCommitment", bytes);
      if (commitment.length !== commitmentBytes) fail("bad pairingCommitment length");
      return { type, pairingCommitment: commitment };
    }
    case "pairingNonce": {
      const nonce = required(o, "pairingNonce", bytes);
      if (nonce.length !== pairingNonceBytes) fail("bad pairingNonce length");
      return { type, pairingNonce: nonce };
    }
    case "hello":
      return { type, hello: helloPayload.read(o) };
    case "streamInfo":
      return { type, streamInfo: streamInfoPayload.read(o) };
    case "nack": {
      const sequences = present(o, "sequences");
      if (sequences === undefined) fail("missing sequences");
      // Counted before converting: a peer must not make us build a long list.
      if (asArray(sequences, "sequences").length > maxNackSequences) fail("too many sequences");
      const list = asArray(sequences, "sequences").map((element) => smallInteger(uint32)(element, "sequences"));
      return { type, streamID: required(o, "streamID", smallInteger(uint32)), sequences: list };
    }
    case "playhead":
      return { type, playhead: playheadPayload.read(o) };
    case "ping":
    case "pong":
      return { type, t: required(o, "t", integer(uint64)) };
    case "transport":
      return { type, transport: transportPayload.read(o) };
    case "song":
      return { type, song: songPayload.read(o) };
    case "transportCommand":
      return { type, command: commandPayload.read(o) };
    case "transportResult":
      return { type, result: resultPayload.read(o) };
    case "overview":
      return { type, overview: overviewPayload.read(o) };
    case "pairingProofUnavailable":
    case "bye":
      return { type };
    default:
      fail("unknown type");
  }
}

function writePayload(o: JsonObject, m: ControlMessage): void {
  switch (m.type) {
    case "pairingOffer":
      return offerPayload.write(o, m.pairingOffer);
    case "pairingProof":
      return put(o, "pairingProof", m.pairingProof, writeBytes);
    case "pairingDecision":
      return put(o, "pairingDecision", m.pairingDecision, writeBool);
    case "pairingCommitment":
      return put(o, "pairingCommitment", m.pairingCommitment, writeBytes);
    case "pairingNonce":
      return put(o, "pairingNonce", m.pairingNonce, writeBytes);
    case "hello":
      return helloPayload.write(o, m.hello);
    case "streamInfo":
      return streamInfoPayload.write(o, m.streamInfo);
    case "nack":
      put(o, "streamID", m.streamID, writeInteger(uint32));
      return put(o, "sequences", m.sequences, writeList(writeInteger(uint32)));
    case "playhead":
      return playheadPayload.write(o, m.playhead);
    case "ping":
    case "pong":
      return put(o, "t", m.t, writeInteger(uint64));
    case "transport":
      return transportPayload.write(o, m.transport);
    case "song":
      return songPayload.write(o, m.song);
    case "transportCommand":
      return commandPayload.write(o, m.command);
    case "transportResult":
      return resultPayload.write(o, m.result);
    case "overview":
      return overviewPayload.write(o, m.overview);
    case "pairingProofUnavailable":
    case "bye":
      return;
  }
}

/** The message as a JSON object; fails on a NaN or infinite number. Makes none of the decoding checks. */
export function controlMessageToJSON(message: ControlMessage): Result<JsonObject, EncodingError> {
  try {
    const o: JsonObject = new Map([["type", message.type]]);
    writePayload(o, message);
    return success(o);
  } catch (error) {
    if (error instanceof WriteFailure) return failure({ description: error.description });
    throw error;
  }
}

/** The compact UTF-8 JSON text of the message, byte for byte as the library writes it. */
export function encodeControlMessage(message: ControlMessage): Result<Uint8Array, EncodingError> {
  const o = controlMessageToJSON(message);
  if (!o.ok) return o;
  try {
    return success(new TextEncoder().encode(writeJson(o.value)));
  } catch (error) {
    if (error instanceof TextNotUTF8) return failure({ description: error.message });
    throw error;
  }
}

export function controlMessageFromJSON(value: JsonValue): Result<ControlMessage, DecodingError> {
  try {
    if (!isJsonObject(value)) fail("not an object");
    return success(readPayload(value, required(value, "type", string)));
  } catch (error) {
    if (error instanceof ReadFailure) return failure({ description: error.description });
    throw error;
  }
}

/** The message in UTF-8 JSON text; rejects exactly what the library rejects. */
export function decodeControlMessage(text: Uint8Array): Result<ControlMessage, DecodingError> {
  const value = parseJson(text);
  if (value === undefined) return failure({ description: "not JSON" });
  return controlMessageFromJSON(value);
}
