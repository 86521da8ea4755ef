import { PlaybackRing } from "../receive/playbackRing";

// The playback ring with a left/right peak tap: the receiver's level history mixes both
// channels, and the screen's meters show each side. It measures what the receiver writes
// (after the listening mode), about one ring's fill ahead of the speaker.
export class PeakMeteringRing extends PlaybackRing {
  private left = 0;
  private right = 0;

  override write(interleaved: Float32Array, frames: number, streamPosition: number | null = null): number {
    const n = Math.min(frames, Math.floor(interleaved.length / 2));
    let left = this.left;
    let right = this.right;
    for (let i = 0; i < n; i++) {
      const l = Math.abs(interleaved[2 * i] ?? 0);
      const r = Math.abs(interleaved[2 * i + 1] ?? 0);
      if (l > left) left = l;
      if (r > right) right = r;
    }
    this.left = left;
    this.right = right;
    return super.write(interleaved, frames, streamPosition);
  }

  /** The largest magnitudes written since the last call, per side; then starts over. */
  takePeaks(): { left: number; right: number } {
    const peaks = { left: this.left, right: this.right };
    this.left = 0;
    this.right = 0;
    return peaks;
  }
}
