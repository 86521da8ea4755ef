// UUIDs travel as 36 characters, 8-4-4-4-12 hexadecimal digits: written in upper case, read
// in either case.

const pattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** The upper-case form of `text`, or undefined when it is not a UUID. */
export function canonicalUuid(text: string): string | undefined {
  return pattern.test(text) ? text.toUpperCase() : undefined;
}

/** A random (version 4) UUID in upper case, from crypto.getRandomValues (no secure context needed). */
export function randomUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0").toUpperCase()).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
