// One level measurement: linear peak and RMS as 32-bit floats (1.0 = full scale), and whether
// the measured audio holds silence inserted for missing audio.
export interface LevelBin {
  peak: number;
  rms: number;
  hadGap: boolean;
}
