// Standard base64 (RFC 4648 section 4) with padding, read strictly as the library reads it:
// only the standard alphabet, a length that is a multiple of 4, padding only at the end and
// only where the length calls for it, and unused bits zero.

const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const values = new Map([...alphabet].map((c, i) => [c, i]));

export function base64Encoded(bytes: Uint8Array): string {
  let text = "";
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    text += alphabet[v >> 18]! + alphabet[(v >> 12) & 63]! + alphabet[(v >> 6) & 63]! + alphabet[v & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i]! << 16;
    text += alphabet[v >> 18]! + alphabet[(v >> 12) & 63]! + "==";
  } else if (rest === 2) {
    const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    text += alphabet[v >> 18]! + alphabet[(v >> 12) & 63]! + alphabet[(v >> 6) & 63]! + "=";
  }
  return text;
}

/** The bytes of `text`, or undefined for anything but strict standard base64. */
export function base64Decoded(text: string): Uint8Array | undefined {
  if (text.length % 4 !== 0) return undefined;
  const bytes = new Uint8Array((text.length / 4) * 3);
  let length = 0;
  for (let i = 0; i < text.length; i += 4) {
    const last = i + 4 === text.length;
    const padding = last ? (text[i + 3] === "=" ? 1 : 0) + (text[i + 2] === "=" && text[i + 3] === "=" ? 1 : 0) : 0;
    let v = 0;
    for (let k = 0; k < 4 - padding; k += 1) {
      const value = values.get(text[i + k]!);
      if (value === undefined) return undefined;
      v |= value << (18 - 6 * k);
    }
    bytes[length++] = v >> 16;
    if (padding === 2) {
      if ((v & 0xffff) !== 0) return undefined;
      continue;
    }
    bytes[length++] = (v >> 8) & 0xff;
    if (padding === 1) {
      if ((v & 0xff) !== 0) return undefined;
      continue;
    }
    bytes[length++] = v & 0xff;
  }
  return bytes.slice(0, length);
}
