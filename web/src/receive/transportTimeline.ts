// Maps stream positions to song positions from the transport messages' anchors, so that every
// pulled frame knows where in the song it belongs. A plain value owned by the receiver.
export interface Anchor {
  stream: number; // stream position, frames
  song: number; // song position at that stream position, samples
  isPlaying: boolean;
}

export interface Segment {
  offset: number;
  count: number;
  song: number | null;
}

export class TransportTimeline {
  static readonly maxAnchors = 512;

  private list: Anchor[] = []; // sorted by stream, distinct

  get anchors(): readonly Anchor[] {
    return this.list;
  }

  // Inserts by stream position (replacing an anchor at the same position); keeps the newest 512.
  add(anchor: Anchor): void {
    // Searching from the end: anchors arrive mostly in stream order.
    let place = this.list.length;
    while (place > 0 && (this.list[place - 1]?.stream ?? 0) > anchor.stream) place--;
    const before = this.list[place - 1];
    if (before !== undefined && before.stream === anchor.stream) {
      before.song = anchor.song;
      before.isPlaying = anchor.isPlaying;
      return;
    }
    this.list.splice(place, 0, { ...anchor });
    if (this.list.length > TransportTimeline.maxAnchors) {
      this.list.splice(0, this.list.length - TransportTimeline.maxAnchors);
    }
  }

  // The song position at stream position `stream`: null before the first anchor or while the
  // transport stood still.
  song(stream: number): number | null {
    const anchor = this.list[this.upperBound(stream) - 1];
    if (anchor === undefined || !anchor.isPlaying) return null;
    return anchor.song + (stream - anchor.stream);
  }

  // [start, start + frames) split at every anchor inside it.
  segments(start: number, frames: number): Segment[] {
    const out: Segment[] = [];
    if (frames <= 0) return out;
    const end = start + frames;
    let position = start;
    while (position < end) {
      const next = this.list[this.upperBound(position)];
      const boundary = next === undefined ? end : Math.min(next.stream, end);
      out.push({ offset: position - start, count: boundary - position, song: this.song(position) });
      position = boundary;
    }
    return out;
  }

  // Drops the anchors before the last one at or before `stream`.
  prune(stream: number): void {
    const after = this.upperBound(stream);
    if (after === 0) return;
    this.list.splice(0, after - 1);
  }

  // The index of the first anchor whose stream position is greater than `stream`.
  private upperBound(stream: number): number {
    let low = 0;
    let high = this.list.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if ((this.list[middle]?.stream ?? 0) <= stream) low = middle + 1;
      else high = middle;
    }
    return low;
  }
}
