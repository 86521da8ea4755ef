// Device IDs order by the Unicode scalar values of their canonical composed (NFC) forms, which
// is plain byte order for ASCII. UTF-16 code unit order is not scalar order, so the strings
// are walked code point by code point.
export function compareUnicodeScalars(a: string, b: string): number {
  const left = a.normalize("NFC")[Symbol.iterator]();
  const right = b.normalize("NFC")[Symbol.iterator]();
  for (;;) {
    const x = left.next();
    const y = right.next();
    if (x.done || y.done) return x.done && y.done ? 0 : x.done ? -1 : 1;
    const difference = x.value.codePointAt(0)! - y.value.codePointAt(0)!;
    if (difference !== 0) return difference;
  }
}
