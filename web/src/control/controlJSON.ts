import type {
  Cycle,
  Hello,
  PairingOffer,
  Playhead,
  SongInfo,
  StreamInfo,
  TrackState,
  Transport,
  TransportCommand,
  TransportResult,
} from "./controlRecords";
import { transportActions, transportOutcomes } from "./controlRecords";
import {
  asArray,
  asObject,
  bool,
  bytes,
  double,
  fail,
  int64,
  integer,
  integerList,
  optional,
  present,
  put,
  required,
  smallInteger,
  string,
  uint16,
  uint32,
  uint64,
  uint8,
  uuid,
  writeBool,
  writeBytes,
  writeDouble,
  writeInteger,
  writeList,
  writeString,
  writeUuid,
  type Reader,
} from "./jsonFields";
import type { JsonObject } from "./jsonValue";
import type { Overview } from "./overview";

// The JSON forms of the control records, field by field as the library writes and reads them.
// Records read here get none of the message envelope's checks.

export interface RecordCodec<R> {
  write(o: JsonObject, record: R): void;
  read(o: JsonObject): R;
}

const int = integer(int64);
const writeInt = writeInteger(int64);

function oneOf<T extends string>(names: readonly T[], unknown: string): Reader<T> {
  return (value, key) => {
    const text = string(value, key);
    const found = names.find((name) => name === text);
    if (found === undefined) fail(unknown);
    return found;
  };
}

export const pairingOfferJSON: RecordCodec<PairingOffer> = {
  write(o, r) {
    put(o, "deviceID", r.deviceID, writeString);
    put(o, "deviceName", r.deviceName, writeString);
    put(o, "platform", r.platform, writeString);
    put(o, "ephemeralPublicKey", r.ephemeralPublicKey, writeBytes);
    if (r.securityVersion !== undefined && r.securityVersion > 1n) put(o, "securityVersion", r.securityVersion, writeInt);
  },
  read: (o) => defined({
    deviceID: required(o, "deviceID", string),
    deviceName: required(o, "deviceName", string),
    platform: required(o, "platform", string),
    ephemeralPublicKey: required(o, "ephemeralPublicKey", bytes),
    securityVersion: optional(o, "securityVersion", int),
  }),
};

export const helloJSON: RecordCodec<Hello> = {
  write(o, r) {
    put(o, "protocolVersion", r.protocolVersion, writeInt);
    put(o, "deviceName", r.deviceName, writeString);
    put(o, "appVersion", r.appVersion, writeString);
  },
  read: (o) => defined({
    protocolVersion: required(o, "protocolVersion", int),
    deviceName: required(o, "deviceName", string),
    appVersion: required(o, "appVersion", string),
  }),
};

export const streamInfoJSON: RecordCodec<StreamInfo> = {
  write(o, r) {
    put(o, "streamID", r.streamID, writeInteger(uint32));
    put(o, "sampleRate", r.sampleRate, writeInteger(uint32));
    put(o, "channels", r.channels, writeInteger(uint8));
    put(o, "udpPort", r.udpPort, writeInteger(uint16));
    put(o, "projectName", r.projectName, writeString);
  },
  read: (o) => defined({
    streamID: required(o, "streamID", smallInteger(uint32)),
    sampleRate: required(o, "sampleRate", smallInteger(uint32)),
    channels: required(o, "channels", smallInteger(uint8)),
    udpPort: required(o, "udpPort", smallInteger(uint16)),
    projectName: optional(o, "projectName", string),
  }),
};

export const playheadJSON: RecordCodec<Playhead> = {
  write(o, r) {
    put(o, "bar", r.bar, writeInt);
    put(o, "beat", r.beat, writeDouble);
    put(o, "seconds", r.seconds, writeDouble);
    put(o, "isPlaying", r.isPlaying, writeBool);
    put(o, "trackNumber", r.trackNumber, writeInt);
    put(o, "trackName", r.trackName, writeString);
  },
  read: (o) => defined({
    bar: optional(o, "bar", int),
    beat: optional(o, "beat", double),
    seconds: optional(o, "seconds", double),
    isPlaying: required(o, "isPlaying", bool),
    trackNumber: optional(o, "trackNumber", int),
    trackName: optional(o, "trackName", string),
  }),
};

export const transportJSON: RecordCodec<Transport> = {
  write(o, r) {
    put(o, "streamPosition", r.streamPosition, writeInteger(uint64));
    put(o, "songSample", r.songSample, writeInt);
    put(o, "isPlaying", r.isPlaying, writeBool);
    put(o, "tempo", r.tempo, writeDouble);
    put(o, "timeSignatureNumerator", r.timeSignatureNumerator, writeInt);
    put(o, "timeSignatureDenominator", r.timeSignatureDenominator, writeInt);
    put(o, "isCycling", r.isCycling, writeBool);
  },
  read: (o) => defined({
    streamPosition: required(o, "streamPosition", integer(uint64)),
    songSample: required(o, "songSample", int),
    isPlaying: required(o, "isPlaying", bool),
    tempo: optional(o, "tempo", double),
    timeSignatureNumerator: optional(o, "timeSignatureNumerator", int),
    timeSignatureDenominator: optional(o, "timeSignatureDenominator", int),
    isCycling: optional(o, "isCycling", bool),
  }),
};

const trackStateJSON: RecordCodec<TrackState> = {
  write(o, r) {
    put(o, "number", r.number, writeInt);
    put(o, "name", r.name, writeString);
    put(o, "soloed", r.soloed, writeBool);
    put(o, "muted", r.muted, writeBool);
  },
  read: (o) => defined({
    number: required(o, "number", int),
    name: required(o, "name", string),
    soloed: required(o, "soloed", bool),
    muted: required(o, "muted", bool),
  }),
};

const cycleJSON: RecordCodec<Cycle> = {
  write(o, r) {
    put(o, "isOn", r.isOn, writeBool);
    put(o, "startSeconds", r.startSeconds, writeDouble);
    put(o, "endSeconds", r.endSeconds, writeDouble);
    put(o, "startBar", r.startBar, writeInt);
    put(o, "startBeat", r.startBeat, writeInt);
    put(o, "endBar", r.endBar, writeInt);
    put(o, "endBeat", r.endBeat, writeInt);
  },
  read: (o) => defined({
    isOn: required(o, "isOn", bool),
    startSeconds: required(o, "startSeconds", double),
    endSeconds: required(o, "endSeconds", double),
    startBar: optional(o, "startBar", int),
    startBeat: optional(o, "startBeat", int),
    endBar: optional(o, "endBar", int),
    endBeat: optional(o, "endBeat", int),
  }),
};

export const songInfoJSON: RecordCodec<SongInfo> = {
  write(o, r) {
    put(o, "projectName", r.projectName, writeString);
    put(o, "endBar", r.endBar, writeInt);
    put(o, "endBeat", r.endBeat, writeDouble);
    put(o, "stoppedSeconds", r.stoppedSeconds, writeDouble);
    put(o, "projectID", r.projectID, writeString);
    if (r.cycle !== undefined) o.set("cycle", objectOf(cycleJSON, r.cycle));
    if (r.tracks !== undefined) o.set("tracks", r.tracks.map((track) => objectOf(trackStateJSON, track)));
    put(o, "trackOverviewsReady", r.trackOverviewsReady, writeList(writeInt));
    put(o, "trackOverviewsMaking", r.trackOverviewsMaking, writeList(writeInt));
    put(o, "trackOverviewsWaiting", r.trackOverviewsWaiting, writeList(writeInt));
  },
  read(o) {
    const song: SongInfo = {
      projectName: optional(o, "projectName", string),
      endBar: optional(o, "endBar", int),
      endBeat: optional(o, "endBeat", double),
      stoppedSeconds: optional(o, "stoppedSeconds", double),
      projectID: optional(o, "projectID", string),
    };
    const cycle = present(o, "cycle");
    if (cycle !== undefined) song.cycle = cycleJSON.read(asObject(cycle, "cycle"));
    const tracks = present(o, "tracks");
    if (tracks !== undefined) {
      song.tracks = asArray(tracks, "tracks").map((entry) => trackStateJSON.read(asObject(entry, "tracks")));
    }
    song.trackOverviewsReady = optional(o, "trackOverviewsReady", integerList(int));
    song.trackOverviewsMaking = optional(o, "trackOverviewsMaking", integerList(int));
    song.trackOverviewsWaiting = optional(o, "trackOverviewsWaiting", integerList(int));
    return defined(song);
  },
};

export const transportCommandJSON: RecordCodec<TransportCommand> = {
  write(o, r) {
    put(o, "id", r.id, writeUuid);
    put(o, "action", r.action, writeString);
    put(o, "seconds", r.seconds, writeDouble);
    put(o, "endSeconds", r.endSeconds, writeDouble);
    put(o, "track", r.track, writeInt);
    put(o, "on", r.on, writeBool);
  },
  read: (o) => defined({
    id: required(o, "id", uuid),
    action: required(o, "action", oneOf(transportActions, "unknown action")),
    seconds: optional(o, "seconds", double),
    endSeconds: optional(o, "endSeconds", double),
    track: optional(o, "track", int),
    on: optional(o, "on", bool),
  }),
};

export const transportResultJSON: RecordCodec<TransportResult> = {
  write(o, r) {
    put(o, "id", r.id, writeUuid);
    put(o, "outcome", r.outcome, writeString);
  },
  read: (o) => defined({
    id: required(o, "id", uuid),
    outcome: required(o, "outcome", oneOf(transportOutcomes, "unknown outcome")),
  }),
};

export const overviewJSON: RecordCodec<Overview> = {
  write(o, r) {
    put(o, "projectName", r.projectName, writeString);
    put(o, "track", r.track, writeInt);
    put(o, "trackName", r.trackName, writeString);
    put(o, "sourceStamp", r.sourceStamp, writeDouble);
    put(o, "startSeconds", r.startSeconds, writeDouble);
    put(o, "binSeconds", r.binSeconds, writeDouble);
    put(o, "peaks", r.peaks, writeBytes);
    put(o, "rms", r.rms, writeBytes);
  },
  read: (o) => defined({
    projectName: optional(o, "projectName", string),
    track: optional(o, "track", int),
    trackName: optional(o, "trackName", string),
    sourceStamp: optional(o, "sourceStamp", double),
    startSeconds: required(o, "startSeconds", double),
    binSeconds: required(o, "binSeconds", double),
    peaks: required(o, "peaks", bytes),
    rms: required(o, "rms", bytes),
  }),
};

// Absent optional fields leave no key behind, so records compare by their present fields.
function defined<R extends object>(record: R): R {
  for (const key of Object.keys(record) as (keyof R)[]) if (record[key] === undefined) delete record[key];
  return record;
}

export function objectOf<R>(codec: RecordCodec<R>, record: R): JsonObject {
  const o: JsonObject = new Map();
  codec.write(o, record);
  return o;
}
