// Little-endian helpers for the datagrams. Samples are copied as raw bytes on little-endian
// hosts (every browser we meet) so that each float's bit pattern, NaNs included, survives.
export const hostIsLittleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

export function viewOf(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// `count` 32-bit floats read from `bytes` at `offset`, little-endian.
export function readFloats(bytes: Uint8Array, offset: number, count: number): Float32Array {
  const out = new Float32Array(count);
  if (hostIsLittleEndian) {
    new Uint8Array(out.buffer).set(bytes.subarray(offset, offset + 4 * count));
  } else {
    const view = viewOf(bytes);
    for (let i = 0; i < count; i++) out[i] = view.getFloat32(offset + 4 * i, true);
  }
  return out;
}

// Writes `samples` into `bytes` at `offset`, little-endian.
export function writeFloats(bytes: Uint8Array, offset: number, samples: Float32Array): void {
  if (hostIsLittleEndian) {
    bytes.set(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength), offset);
  } else {
    const view = viewOf(bytes);
    for (let i = 0; i < samples.length; i++) view.setFloat32(offset + 4 * i, samples[i] ?? 0, true);
  }
}

// Whether `bytes` begins with the four bytes of `magic`.
export function startsWith(bytes: Uint8Array, magic: Uint8Array): boolean {
  if (bytes.length < magic.length) return false;
  for (let i = 0; i < magic.length; i++) if (bytes[i] !== magic[i]) return false;
  return true;
}

// Unsigned 64-bit little-endian values as two 32-bit halves: DataView's BigInt accessors are
// missing from the older Safari the page still serves.
export function readUint64(view: DataView, offset: number): bigint {
  return (BigInt(view.getUint32(offset + 4, true)) << 32n) | BigInt(view.getUint32(offset, true));
}

export function writeUint64(view: DataView, offset: number, value: bigint): void {
  const wrapped = BigInt.asUintN(64, value);
  view.setUint32(offset, Number(wrapped & 0xffffffffn), true);
  view.setUint32(offset + 4, Number(wrapped >> 32n), true);
}
