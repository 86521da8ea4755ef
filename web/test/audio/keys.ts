import { AudioKey } from "../../src/audio/audioKey";

// The fixtures' key (tests/fixtures/audio/make_fixtures.py): the bytes 0x40 … 0x5f.
export const fixtureKeyBytes = Uint8Array.from({ length: 32 }, (_, i) => 0x40 + i);
export const fixtureKey = new AudioKey(fixtureKeyBytes);
// Another phone's key: 0x41 … 0x60.
export const otherKey = new AudioKey(Uint8Array.from({ length: 32 }, (_, i) => 0x41 + i));
