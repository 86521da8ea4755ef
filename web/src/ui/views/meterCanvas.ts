import { fitCanvas } from "../dom";
import { litSegments, meterSegments, segmentColour, type MeterBallistics } from "../meterScale";
import { palette } from "../palette";

// Draws the L and R segment bars, as the panel's send meters look, with a hold mark.

const rowGap = 6; // CSS pixels between the two rows
const segmentGap = 2;

export function drawMeters(canvas: HTMLCanvasElement, meters: readonly MeterBallistics[]): void {
  const context = canvas.getContext("2d");
  if (context === null) return;
  const { width, height, ratio } = fitCanvas(canvas);
  context.clearRect(0, 0, width, height);
  const gap = segmentGap * ratio;
  const rowHeight = (height - rowGap * ratio * (meters.length - 1)) / meters.length;
  const segmentWidth = (width - gap * (meterSegments - 1)) / meterSegments;
  meters.forEach((meter, row) => {
    const y = row * (rowHeight + rowGap * ratio);
    const lit = litSegments(meter.levelDb);
    const hold = litSegments(meter.holdDb) - 1;
    for (let i = 0; i < meterSegments; i++) {
      context.fillStyle = i < lit || i === hold ? palette[segmentColour(i)] : palette.track;
      context.fillRect(i * (segmentWidth + gap), y, segmentWidth, rowHeight);
    }
  });
}
