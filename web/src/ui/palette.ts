// The panel's colours, for what is drawn on canvases (app.css carries the same values).
export const palette = {
  background: "#0B1426",
  panel: "#111C33",
  line: "#23314F",
  text: "#F5F7FA",
  muted: "#9AA7BD",
  accent: "#1E7CF5",
  cyan: "#22D3EE",
  yellow: "#FACC15",
  red: "#EF4444",
  green: "#22C55E",
  track: "#1B2742",
} as const;
