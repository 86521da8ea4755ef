import { compareCodePoints } from "../control/jsonWriter";

// Device IDs order by the Unicode scalar values of their canonical composed (NFC) forms, which
// is plain byte order for ASCII.
export function compareUnicodeScalars(a: string, b: string): number {
  return compareCodePoints(a.normalize("NFC"), b.normalize("NFC"));
}
