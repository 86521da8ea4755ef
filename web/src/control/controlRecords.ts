// The records carried by control messages. Plain values; optional fields are undefined when
// absent. Fields the wire gives 64 bits ("Int" is signed 64-bit) are bigints so that every
// value survives exactly; narrower integers are numbers.

export interface PairingOffer {
  deviceID: string;
  deviceName: string;
  platform: string;
  ephemeralPublicKey: Uint8Array; // X25519, 32 bytes raw
  // The highest security version the sender speaks; absent is 1, and 1 is never written, so a
  // version 1 offer is byte for byte what a phone without it sends.
  securityVersion?: bigint;
}

export interface Hello {
  protocolVersion: bigint;
  deviceName: string;
  appVersion: string;
}

/** What the plug-in sends in "hello" and what the instances list reports as "version". */
export const protocolVersion = 6;

export interface StreamInfo {
  streamID: number; // UInt32
  sampleRate: number; // UInt32
  channels: number; // UInt8
  udpPort: number; // UInt16
  projectName?: string;
}

export interface Playhead {
  bar?: bigint;
  beat?: number;
  seconds?: number;
  isPlaying: boolean;
  trackNumber?: bigint;
  trackName?: string;
}

export interface Transport {
  streamPosition: bigint; // UInt64, frames
  songSample: bigint; // Int64, samples
  isPlaying: boolean;
  tempo?: number;
  timeSignatureNumerator?: bigint;
  timeSignatureDenominator?: bigint;
  isCycling?: boolean;
}

export interface TrackState {
  number: bigint;
  name: string;
  soloed: boolean;
  muted: boolean;
}

export interface Cycle {
  isOn: boolean;
  startSeconds: number;
  endSeconds: number;
  startBar?: bigint;
  startBeat?: bigint;
  endBar?: bigint;
  endBeat?: bigint;
}

export interface SongInfo {
  projectName?: string;
  endBar?: bigint;
  endBeat?: number;
  stoppedSeconds?: number;
  projectID?: string;
  cycle?: Cycle;
  tracks?: TrackState[];
  trackOverviewsReady?: bigint[];
  trackOverviewsMaking?: bigint[];
  trackOverviewsWaiting?: bigint[];
}

/** The most characters a received song's project name may have. */
export const maxSongNameCharacters = 512;

export const transportActions = ["play", "stop", "seek", "overview", "loop", "loopOn", "loopOff", "solo", "clearSolo"] as const;
export type TransportAction = (typeof transportActions)[number];

export interface TransportCommand {
  id: string; // UUID, upper case
  action: TransportAction;
  seconds?: number;
  endSeconds?: number;
  track?: bigint;
  on?: boolean;
}

export const transportOutcomes = [
  "done",
  "notTrusted",
  "logicNotRunning",
  "noProjectOpen",
  "lcdNotFound",
  "timeNotShown",
  "notApplied",
  "appNotResponding",
  "cycleOn",
  "bounceFailed",
  "locatorsNotShown",
  "trackNotFound",
  "typing",
  "logicNotFront",
  "inspectorHidden",
] as const;
export type TransportOutcome = (typeof transportOutcomes)[number];

export interface TransportResult {
  id: string; // UUID of the command answered, upper case
  outcome: TransportOutcome;
}

function isSongTime(seconds: number | undefined): seconds is number {
  return seconds !== undefined && Number.isFinite(seconds) && seconds >= 0 && seconds < 86400;
}

/** Whether the command carries what its action needs. */
export function isValidCommand(command: TransportCommand): boolean {
  switch (command.action) {
    case "seek":
      return isSongTime(command.seconds);
    case "loop":
      return isSongTime(command.seconds) && isSongTime(command.endSeconds) && command.endSeconds > command.seconds;
    case "solo":
      return command.track !== undefined && command.track >= 1n && command.track <= 9999n && command.on !== undefined;
    default:
      return true;
  }
}

/** The song's end in seconds from "endBar" and "endBeat" at this tempo and metre. */
export function estimatedEndSeconds(song: SongInfo, tempo: number, numerator: bigint, denominator: bigint): number | undefined {
  if (song.endBar === undefined) return undefined;
  if (!(song.endBar > 0n && tempo > 0 && numerator > 0n && denominator > 0n)) return undefined;
  const quarterPerBeat = 4.0 / Number(denominator);
  const beatsBefore = Number(numerator) * Number(song.endBar - 1n) * quarterPerBeat;
  const extra = song.endBeat !== undefined ? (Math.max(song.endBeat, 1.0) - 1.0) * quarterPerBeat : 0;
  const seconds = ((beatsBefore + extra) * 60) / tempo;
  return Number.isFinite(seconds) && seconds >= 0 ? seconds : undefined;
}
