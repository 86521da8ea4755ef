import { fitCanvas } from "../dom";
import type { WaveformColumns } from "../listeningSnapshot";
import { palette } from "../palette";
import { cycleSpan, positionX, waveformBars } from "../waveformGeometry";

// Draws the song: the plug-in's overview dimmed under what this page has heard, holes in red,
// the cycle range shaded and the play position as a line.

export interface WaveformPicture {
  columns: WaveformColumns;
  lengthSeconds: number;
  positionSeconds?: number;
  cycle?: { isOn: boolean; startSeconds: number; endSeconds: number };
}

/** One column per this many CSS pixels. */
export const pixelsPerColumn = 2;

export function columnsFor(canvas: HTMLCanvasElement): number {
  return Math.max(1, Math.floor(canvas.clientWidth / pixelsPerColumn));
}

export function drawWaveform(canvas: HTMLCanvasElement, picture: WaveformPicture): void {
  const context = canvas.getContext("2d");
  if (context === null) return;
  const { width, height, ratio } = fitCanvas(canvas);
  context.fillStyle = palette.panel;
  context.fillRect(0, 0, width, height);
  const cycle = cycleSpan(picture.cycle, picture.lengthSeconds, width);
  if (cycle !== undefined) {
    context.fillStyle = "rgba(250, 204, 21, 0.12)";
    context.fillRect(cycle.x, 0, cycle.width, height);
  }
  context.fillStyle = palette.line;
  context.fillRect(0, Math.floor(height / 2), width, Math.max(1, ratio / 2));
  for (const bar of waveformBars(picture.columns.overview, width, height)) {
    context.fillStyle = palette.track;
    context.fillRect(bar.x, bar.peakTop, bar.width, bar.peakHeight);
    context.fillStyle = palette.line;
    context.fillRect(bar.x, bar.rmsTop, bar.width, bar.rmsHeight);
  }
  for (const bar of waveformBars(picture.columns.heard, width, height)) {
    context.fillStyle = bar.hadGap ? palette.red : "rgba(34, 211, 238, 0.55)";
    context.fillRect(bar.x, bar.peakTop, bar.width, bar.peakHeight);
    context.fillStyle = bar.hadGap ? palette.red : palette.cyan;
    context.fillRect(bar.x, bar.rmsTop, bar.width, bar.rmsHeight);
  }
  if (picture.positionSeconds !== undefined) {
    const x = positionX(picture.positionSeconds, picture.lengthSeconds, width);
    context.fillStyle = palette.text;
    context.fillRect(Math.min(width - 2 * ratio, Math.max(0, x - ratio)), 0, 2 * ratio, height);
  }
}
