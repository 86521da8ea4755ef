import type { LevelBin } from "../common/levelBin";
import type { Cycle } from "../control/controlRecords";
import type { MonitorMode } from "../receive/monitorMode";
import type { CommandLine } from "./commandTracker";

// What the listening screen shows, as plain data: the live session and the fixed scenes both
// produce it, so the view cannot tell them apart.

export type AudioStatus =
  | { readonly kind: "needsTap" }
  | { readonly kind: "waitingForStream" }
  | { readonly kind: "playing" }
  | { readonly kind: "failed"; readonly why: string };

export interface ListeningSnapshot {
  instanceName: string;
  peerName?: string;
  resumed: boolean;
  keySaveFailed: boolean;
  songName?: string;
  isPlaying?: boolean;
  positionSeconds?: number;
  tempo?: number;
  numerator?: number;
  denominator?: number;
  isCycling?: boolean;
  lengthSeconds: number;
  cycle?: Cycle;
  mode: MonitorMode;
  bufferMilliseconds?: number;
  roundTripMilliseconds?: number;
  securityVersion?: number; // both ends': 2 encrypts audio and control
  commandLines: readonly CommandLine[];
  problem?: string;
  audio: AudioStatus;
}

export interface WaveformColumns {
  heard: readonly (LevelBin | null | undefined)[];
  overview: readonly (LevelBin | null | undefined)[];
}

/** What the listening view reads each frame. */
export interface ListeningSource {
  snapshot(): ListeningSnapshot;
  waveform(columns: number, lengthSeconds: number): WaveformColumns;
  /** Linear peaks since the last call. */
  takePeaks(): { left: number; right: number };
}

/** What the listening view's controls do. */
export interface ListeningActions {
  tap(): void;
  play(): void;
  stop(): void;
  toggleLoop(): void;
  seek(seconds: number): void;
  setMode(mode: MonitorMode): void;
  disconnect(): void;
}
