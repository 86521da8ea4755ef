// Lengths of text as the protocol counts them: UTF-8 bytes, or user-perceived characters
// (extended grapheme clusters).

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// Without Intl.Segmenter (older browsers) code points stand in: never fewer than clusters, so
// a limit is only ever applied more strictly.
function* characters(text: string): Iterable<string> {
  if (typeof Intl !== "undefined" && "Segmenter" in Intl) {
    for (const part of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) yield part.segment;
  } else {
    yield* text;
  }
}

/** Whether `text` holds at most `limit` characters; stops counting past the limit. */
export function hasAtMostCharacters(text: string, limit: number): boolean {
  if (utf8Length(text) <= limit) return true; // every character is at least one byte
  let count = 0;
  for (const _ of characters(text)) {
    count += 1;
    if (count > limit) return false;
  }
  return true;
}

/** The longest start of `text` made of whole characters that fits in `maxBytes` of UTF-8. */
export function prefixOfWholeCharacters(text: string, maxBytes: number): string {
  if (utf8Length(text) <= maxBytes) return text;
  let prefix = "";
  let bytes = 0;
  for (const character of characters(text)) {
    bytes += utf8Length(character);
    if (bytes > maxBytes) break;
    prefix += character;
  }
  return prefix;
}
