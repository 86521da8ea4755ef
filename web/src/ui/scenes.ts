import type { LevelBin } from "../common/levelBin";
import type { MonitorInstance } from "../net/instances";
import type { ListeningSnapshot, ListeningSource, WaveformColumns } from "./listeningSnapshot";
import type { Screen } from "./screenState";

// Fixed states for pictures and browser tests: `?scene=pairing`, `?scene=playing` (and
// `?scene=list`) show the screen from the data here, with no network and no audio. Everything
// is a constant or a pure function of its arguments, so the same page draws the same pixels.

export type SceneName = "list" | "pairing" | "playing";

export function sceneFromQuery(search: string): SceneName | undefined {
  const name = new URLSearchParams(search).get("scene");
  return name === "list" || name === "pairing" || name === "playing" ? name : undefined;
}

export const sceneInstances: readonly MonitorInstance[] = [
  { instanceID: "A1B2C3D4-0001", serviceName: "Studio のミックス", deviceID: "mac-7E0F1C2A-5B6D-4E3F-8A9B-0C1D2E3F4A5B", name: "Studio のミックス", version: 6 },
  { instanceID: "A1B2C3D4-0002", deviceID: "mac-7E0F1C2A-5B6D-4E3F-8A9B-0C1D2E3F4A5B", name: "ボーカル録り", version: 6 },
];

const sceneInstance = sceneInstances[0] as MonitorInstance;

export const scenePageName = "Chrome on Android";
export const sceneTime = 0; // the meters' clock in scenes never moves

export const pairingScene: Screen = { kind: "pairing", instance: sceneInstance, code: "482913", answered: false, hostAccepted: false };
export const playingScreen: Screen = { kind: "listening", instance: sceneInstance, resumed: true };

export const playingSnapshot: ListeningSnapshot = {
  instanceName: sceneInstance.name,
  peerName: "Studio",
  resumed: true,
  keySaveFailed: false,
  songName: "夏の終わり（ミックス 3）",
  isPlaying: true,
  positionSeconds: 83.4, // bar 42, beat 3 at 120 BPM in 4/4
  tempo: 120,
  numerator: 4,
  denominator: 4,
  isCycling: false,
  lengthSeconds: 214.5,
  cycle: { isOn: false, startSeconds: 60, endSeconds: 90 },
  mode: "stereo",
  bufferMilliseconds: 62,
  roundTripMilliseconds: 9,
  securityVersion: 2,
  commandLines: [{ id: "00000000-0000-4000-8000-000000000001", action: "play", text: "再生: できました", done: true, failed: false }],
  audio: { kind: "playing" },
};

export const playingPeaks = { left: 0.5, right: 0.35 }; // about −6 dB and −9 dB

/** A made-up song: verses and a louder chorus, heard up to the play position. */
export function sceneWaveform(columns: number, lengthSeconds: number, heardUpTo = playingSnapshot.positionSeconds ?? 0): WaveformColumns {
  const heard: (LevelBin | null)[] = [];
  const overview: (LevelBin | null)[] = [];
  for (let i = 0; i < columns; i++) {
    const seconds = ((i + 0.5) / columns) * lengthSeconds;
    const level = sceneLevel(seconds);
    overview.push(level);
    heard.push(seconds <= heardUpTo ? level : null);
  }
  return { heard, overview };
}

function sceneLevel(seconds: number): LevelBin | null {
  if (seconds > 210) return null; // the song ends
  const chorus = (seconds > 60 && seconds < 90) || (seconds > 150 && seconds < 185) ? 0.3 : 0;
  const swell = 0.35 + chorus + 0.15 * Math.sin(seconds * 0.9) * Math.sin(seconds * 0.13);
  const beat = 0.12 * Math.abs(Math.sin(seconds * Math.PI * 2));
  const peak = Math.min(0.98, Math.max(0.05, swell + beat));
  return { peak, rms: peak * 0.55, hadGap: seconds > 101 && seconds < 101.6 };
}

export const playingSource: ListeningSource = {
  snapshot: () => playingSnapshot,
  waveform: (columns, lengthSeconds) => sceneWaveform(columns, lengthSeconds),
  takePeaks: () => playingPeaks,
};
