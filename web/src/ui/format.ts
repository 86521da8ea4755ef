// How numbers read on the screen: song time, bars and beats, the pairing code, milliseconds.

/** "1:23.4", "1:02:03.4", "-0:01.5"; "—" for a time that is not a finite number. */
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds)) return "—";
  const sign = seconds < 0 ? "-" : "";
  // Tenths, truncated toward zero: the display never runs ahead of what was heard.
  const tenths = Math.floor(Math.abs(seconds) * 10 + 1e-9);
  const t = tenths % 10;
  const whole = Math.floor(tenths / 10);
  const s = whole % 60;
  const m = Math.floor(whole / 60) % 60;
  const h = Math.floor(whole / 3600);
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${sign}${h}:${String(m).padStart(2, "0")}:${ss}.${t}` : `${sign}${m}:${ss}.${t}`;
}

export interface BarsBeats {
  bar: number; // 1-based; 0 and below before the song's start
  beat: number; // 1-based within the bar
}

/**
 * The bar and beat at `seconds` from the song's start at a constant tempo and metre; undefined
 * unless tempo, numerator and denominator are positive and finite.
 */
export function barsBeatsAt(seconds: number, tempo: number | undefined, numerator: number | undefined, denominator: number | undefined): BarsBeats | undefined {
  if (tempo === undefined || numerator === undefined || denominator === undefined) return undefined;
  if (!(tempo > 0 && numerator > 0 && denominator > 0) || !Number.isFinite(tempo * numerator * denominator * seconds)) return undefined;
  const quarters = (seconds * tempo) / 60;
  // A beat is one 1/denominator note; a tiny epsilon keeps exact beat starts on their beat.
  const beats = Math.floor(quarters * (denominator / 4) + 1e-9);
  const bar = Math.floor(beats / numerator);
  return { bar: bar + 1, beat: beats - bar * numerator + 1 };
}

/** "12.3" (bar 12, beat 3). */
export function formatBarsBeats(position: BarsBeats): string {
  return `${position.bar}.${position.beat}`;
}

/** A six-character code as "123 456", as the panel shows it; any other length as it is. */
export function groupCode(code: string): string {
  const characters = [...code];
  return characters.length === 6 ? `${characters.slice(0, 3).join("")} ${characters.slice(3).join("")}` : code;
}

/** "12 ms"; "—" when unknown. */
export function formatMilliseconds(milliseconds: number | null | undefined): string {
  return milliseconds === null || milliseconds === undefined || !Number.isFinite(milliseconds) ? "—" : `${Math.round(milliseconds)} ms`;
}

/** "120 BPM" with up to one decimal. */
export function formatTempo(tempo: number | undefined, unit: string): string | undefined {
  if (tempo === undefined || !Number.isFinite(tempo) || tempo <= 0) return undefined;
  return `${Math.round(tempo * 10) / 10} ${unit}`;
}
