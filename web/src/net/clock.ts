// Time as the connection sees it, injected so that tests step it instead of waiting.
export interface Clock {
  /** Monotonic milliseconds. */
  now(): number;
  /** Runs `action` once, `milliseconds` from now; the returned function cancels it. */
  after(milliseconds: number, action: () => void): () => void;
}

/** The browser's monotonic clock and timers. */
export const browserClock: Clock = {
  now: () => performance.now(),
  after(milliseconds, action) {
    const timer = setTimeout(action, Math.max(0, milliseconds));
    return () => clearTimeout(timer);
  },
};
