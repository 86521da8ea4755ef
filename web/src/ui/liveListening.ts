import { estimatedEndSeconds } from "../control/controlRecords";
import { overviewColumns, overviewEndSeconds } from "../control/overview";
import type { ListenSession } from "./listenSession";
import type { AudioStatus, ListeningSnapshot, ListeningSource, WaveformColumns } from "./listeningSnapshot";
import type { PeakMeteringRing } from "./peakRing";
import { texts } from "./texts";
import { waveformLengthSeconds } from "./waveformGeometry";

// The listening screen's data from a live session: the song position comes from what is
// being heard once audio plays (the ring's read head), else from the last transport message.
export class LiveListening implements ListeningSource {
  constructor(
    private readonly session: ListenSession,
    private readonly ring: PeakMeteringRing,
    private readonly audio: () => AudioStatus,
  ) {}

  snapshot(): ListeningSnapshot {
    const s = this.session;
    const transport = s.transport;
    const rate = s.stream?.sampleRate;
    const audio = this.audio();
    const numerator = transport?.timeSignatureNumerator;
    const denominator = transport?.timeSignatureDenominator;
    const tempo = transport?.tempo;
    const positionSeconds = this.positionSeconds(audio, rate);
    const ends = [
      s.song !== undefined && tempo !== undefined && numerator !== undefined && denominator !== undefined
        ? estimatedEndSeconds(s.song, tempo, numerator, denominator)
        : undefined,
      s.overview !== undefined ? overviewEndSeconds(s.overview) : undefined,
      rate !== undefined && s.receiver !== null ? s.receiver.song.heardEnd / rate : undefined,
      positionSeconds,
    ];
    const receiverState = s.receiverState;
    const snapshot: ListeningSnapshot = {
      instanceName: s.instance.name,
      resumed: s.screen.kind === "listening" && s.screen.resumed,
      keySaveFailed: s.keySaveFailed,
      lengthSeconds: waveformLengthSeconds(ends),
      mode: s.mode,
      commandLines: s.commands.latest(3),
      audio,
    };
    const peerName = s.hello?.deviceName ?? s.peer.peerName;
    if (peerName !== undefined) snapshot.peerName = peerName;
    const songName = s.song?.projectName ?? s.overview?.projectName ?? s.stream?.projectName;
    if (songName !== undefined) snapshot.songName = songName;
    if (transport !== undefined) {
      snapshot.isPlaying = transport.isPlaying;
      if (tempo !== undefined) snapshot.tempo = tempo;
      if (numerator !== undefined) snapshot.numerator = Number(numerator);
      if (denominator !== undefined) snapshot.denominator = Number(denominator);
      if (transport.isCycling !== undefined) snapshot.isCycling = transport.isCycling;
    }
    if (positionSeconds !== undefined) snapshot.positionSeconds = positionSeconds;
    if (s.song?.cycle !== undefined) snapshot.cycle = s.song.cycle;
    if (s.stats !== undefined) snapshot.bufferMilliseconds = s.stats.bufferedMilliseconds;
    if (s.peer.roundTripMilliseconds !== undefined) snapshot.roundTripMilliseconds = s.peer.roundTripMilliseconds;
    if (s.peer.securityVersion !== undefined) snapshot.securityVersion = Number(s.peer.securityVersion);
    if (receiverState?.kind === "failed") snapshot.problem = texts.receiverFailed(receiverState.message);
    return snapshot;
  }

  waveform(columns: number, lengthSeconds: number): WaveformColumns {
    const s = this.session;
    const rate = s.stream?.sampleRate;
    const heard = s.receiver !== null && rate !== undefined ? s.receiver.song.columns(columns, { fromSample: 0, toSample: Math.round(lengthSeconds * rate) }) : [];
    const overview = s.overview !== undefined ? overviewColumns(s.overview, columns, 0, lengthSeconds) : [];
    return { heard, overview };
  }

  takePeaks(): { left: number; right: number } {
    return this.ring.takePeaks();
  }

  private positionSeconds(audio: AudioStatus, rate: number | undefined): number | undefined {
    if (rate === undefined || rate <= 0) return undefined;
    const play = this.session.receiver?.playState();
    if (audio.kind === "playing" && play !== undefined && play.songSample !== null) return play.songSample / rate;
    const transport = this.session.transport;
    return transport !== undefined ? Number(transport.songSample) / rate : undefined;
  }
}
