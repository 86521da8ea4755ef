// The project's golden fixtures (tests/fixtures), shared with the C++ library's tests.
import { readFileSync } from "node:fs";
import { join } from "node:path";

function root(): string {
  const dir = process.env.KALDRO_FIXTURES;
  if (!dir) throw new Error("KALDRO_FIXTURES is not set: run the tests with `npm test`");
  return dir;
}

export function fixtureBytes(path: string): Uint8Array {
  return new Uint8Array(readFileSync(join(root(), path)));
}

export function fixtureText(path: string): string {
  return readFileSync(join(root(), path), "utf8");
}
