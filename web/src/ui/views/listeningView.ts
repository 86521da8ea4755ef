import { allMonitorModes, type MonitorMode } from "../../receive/monitorMode";
import { button, h, setClass, setHidden, setText } from "../dom";
import { barsBeatsAt, formatBarsBeats, formatClock, formatMilliseconds, formatTempo } from "../format";
import type { ListeningActions, ListeningSnapshot, ListeningSource } from "../listeningSnapshot";
import { decibels, MeterBallistics, meterScaleLabels } from "../meterScale";
import { secondsAtX } from "../waveformGeometry";
import { texts, modeNames } from "../texts";
import { drawMeters } from "./meterCanvas";
import { columnsFor, drawWaveform } from "./waveformCanvas";

// The listening screen: built once, refreshed from a snapshot on every animation frame (only
// what changed is touched), canvases redrawn each frame.
export class ListeningView {
  readonly element: HTMLElement;
  private readonly meters = [new MeterBallistics(), new MeterBallistics()];
  private readonly tap: HTMLButtonElement;
  private readonly tapNote = h("p", "line muted small");
  private readonly pairingNote = h("p", "line muted small");
  private readonly peer = h("span", "muted");
  private readonly songName = h("p", "song-name");
  private readonly waveform = h("canvas", "waveform");
  private readonly playState = h("span", "play-state");
  private readonly playDot = h("span", "dot");
  private readonly clock = h("span", "clock");
  private readonly bars = h("span", "bars");
  private readonly tempo = h("span", "muted small");
  private readonly loop: HTMLButtonElement;
  private readonly commandLines = h("ul", "command-lines");
  private readonly meterCanvas = h("canvas", "meters");
  private readonly modeButtons = new Map<MonitorMode, HTMLButtonElement>();
  private readonly buffer = h("span", "stat-value");
  private readonly roundTrip = h("span", "stat-value");
  private readonly security = h("span", "stat-value");
  private readonly problem = h("p", "line error");
  private snapshotValue: ListeningSnapshot | undefined;

  constructor(
    private readonly source: ListeningSource,
    private readonly actions: ListeningActions,
  ) {
    this.tap = button("tap", texts.tapToListen, () => actions.tap());
    this.loop = button("button", texts.loop, () => actions.toggleLoop());
    this.waveform.addEventListener("click", (event) => {
      const box = this.waveform.getBoundingClientRect();
      const length = this.snapshotValue?.lengthSeconds ?? 0;
      actions.seek(secondsAtX(event.clientX - box.left, box.width, length));
    });
    const modes = h("div", "segmented");
    for (const mode of allMonitorModes) {
      const choose = button("segment", modeNames[mode], () => actions.setMode(mode));
      this.modeButtons.set(mode, choose);
      modes.append(choose);
    }
    const scale = h("div", "meter-scale", ...meterScaleLabels.map((label) => h("span", "", label)));
    this.element = h(
      "section",
      "screen listening",
      h("div", "card", h("p", "status-line", h("span", "dot dot-cyan"), texts.connected, " ", this.peer), this.pairingNote, this.tap, this.tapNote),
      h(
        "div",
        "card",
        this.songName,
        this.waveform,
        h("p", "line muted small", texts.waveformHint),
        h("div", "transport", h("span", "play", this.playDot, this.playState), this.clock, this.bars, this.tempo),
        h("div", "button-row", button("button filled", texts.play, () => actions.play()), button("button", texts.stop, () => actions.stop()), this.loop),
        this.commandLines,
      ),
      h("div", "card", h("h2", "card-title", texts.levelTitle), h("div", "meter-block", h("div", "meter-labels", h("span", "", "L"), h("span", "", "R")), this.meterCanvas), scale),
      h("div", "card", h("h2", "card-title", texts.modeTitle), modes),
      h(
        "div",
        "card stats",
        h("div", "stat", h("span", "stat-label", texts.bufferLabel), this.buffer),
        h("div", "stat-divider"),
        h("div", "stat", h("span", "stat-label", texts.roundTripLabel), this.roundTrip),
        h("div", "stat-divider"),
        h("div", "stat", h("span", "stat-label", texts.securityLabel), this.security),
      ),
      this.problem,
      button("button", texts.disconnect, () => actions.disconnect()),
    );
  }

  /** One frame: texts from the snapshot, meters stepped to `now` (milliseconds), canvases redrawn. */
  frame(now: number): void {
    const s = this.source.snapshot();
    this.snapshotValue = s;
    this.updateTexts(s);
    const peaks = this.source.takePeaks();
    this.meters[0]?.update(decibels(peaks.left), now);
    this.meters[1]?.update(decibels(peaks.right), now);
    drawMeters(this.meterCanvas, this.meters);
    const picture = { columns: this.source.waveform(columnsFor(this.waveform), s.lengthSeconds), lengthSeconds: s.lengthSeconds };
    drawWaveform(this.waveform, {
      ...picture,
      ...(s.positionSeconds === undefined ? {} : { positionSeconds: s.positionSeconds }),
      ...(s.cycle === undefined ? {} : { cycle: s.cycle }),
    });
  }

  private updateTexts(s: ListeningSnapshot): void {
    setText(this.peer, s.peerName ?? s.instanceName);
    setText(this.pairingNote, s.keySaveFailed ? texts.keySaveFailed : s.resumed ? "" : texts.nextTimeNoCode);
    setClass(this.pairingNote, "warning", s.keySaveFailed);
    setHidden(this.pairingNote, this.pairingNote.textContent === "");
    setHidden(this.tap, s.audio.kind === "playing");
    this.tap.disabled = s.audio.kind === "waitingForStream";
    setText(this.tap, s.audio.kind === "waitingForStream" ? texts.waitingForStream : texts.tapToListen);
    setText(this.tapNote, s.audio.kind === "failed" ? texts.audioFailed(s.audio.why) : "");
    setClass(this.tapNote, "error", s.audio.kind === "failed");
    setHidden(this.tapNote, s.audio.kind !== "failed");
    setText(this.songName, s.songName ?? texts.noSong);
    setText(this.playState, s.isPlaying === undefined ? "—" : s.isPlaying ? texts.playing : texts.stopped);
    setClass(this.playDot, "dot-cyan", s.isPlaying === true);
    setText(this.clock, s.positionSeconds === undefined ? "—:—" : formatClock(s.positionSeconds));
    const position = s.positionSeconds === undefined ? undefined : barsBeatsAt(s.positionSeconds, s.tempo, s.numerator, s.denominator);
    setText(this.bars, position === undefined ? "" : formatBarsBeats(position));
    const tempo = formatTempo(s.tempo, texts.tempoUnit);
    const metre = s.numerator !== undefined && s.denominator !== undefined ? `${s.numerator}/${s.denominator}` : undefined;
    setText(this.tempo, [tempo, metre].filter((part) => part !== undefined).join(" · "));
    setClass(this.loop, "filled", s.isCycling === true);
    this.loop.setAttribute("aria-pressed", String(s.isCycling === true));
    const lines = s.commandLines.map((line) => `${line.failed ? "!" : ""}${line.text}`).join("\n");
    if (this.commandLines.dataset["lines"] !== lines) {
      this.commandLines.dataset["lines"] = lines;
      this.commandLines.replaceChildren(...s.commandLines.map((line) => h("li", line.failed ? "error" : line.done ? "" : "muted", line.text)));
    }
    for (const [mode, choice] of this.modeButtons) {
      setClass(choice, "selected", mode === s.mode);
      choice.setAttribute("aria-pressed", String(mode === s.mode));
    }
    setText(this.buffer, formatMilliseconds(s.bufferMilliseconds));
    setText(this.roundTrip, formatMilliseconds(s.roundTripMilliseconds));
    setText(this.security, s.securityVersion === undefined ? "—" : texts.securityValue(s.securityVersion));
    setText(this.problem, s.problem ?? "");
    setHidden(this.problem, s.problem === undefined);
  }
}
