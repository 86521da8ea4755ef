import assert from "node:assert/strict";
import { test } from "node:test";
import { fetchInstances, instancesFrom } from "../../src/net/instances";

const entry = { instanceID: "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", deviceID: "mac-1", name: "Studio", version: 6 };

test("entries are validated one by one", () => {
  const rows: [string, unknown, boolean][] = [
    ["complete", entry, true],
    ["registered", { ...entry, serviceName: "Studio (2)" }, true],
    ["unknown keys", { ...entry, port: 1234, extra: [1] }, true],
    ["null service name", { ...entry, serviceName: null }, true],
    ["no instance ID", { ...entry, instanceID: undefined }, false],
    ["instance ID not a safe name", { ...entry, instanceID: "a/../b" }, false],
    ["instance ID of 65 characters", { ...entry, instanceID: "A".repeat(65) }, false],
    ["empty device ID", { ...entry, deviceID: "" }, false],
    ["device ID of 129 bytes", { ...entry, deviceID: "d".repeat(129) }, false],
    ["name not a string", { ...entry, name: 5 }, false],
    ["version not a whole number", { ...entry, version: 6.5 }, false],
    ["version as text", { ...entry, version: "6" }, false],
    ["service name not a string", { ...entry, serviceName: 3 }, false],
    ["not an object", "entry", false],
    ["an array", [entry], false],
  ];
  for (const [name, value, kept] of rows) assert.equal(instancesFrom({ instances: [value] })?.length, kept ? 1 : 0, name);
  assert.deepEqual(instancesFrom({ instances: [{ ...entry, serviceName: null, port: 1 }] }), [entry]);
  for (const answer of [null, [], {}, { instances: {} }, "x"]) assert.equal(instancesFrom(answer), undefined);
});

test("the fetcher asks the page's origin and reports what went wrong", async () => {
  const answer = (status: number, body: unknown) => (async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status })) as typeof fetch;
  let asked = "";
  const recording = (async (url: string | URL | Request) => {
    asked = String(url);
    return new Response(JSON.stringify({ instances: [entry, { bad: true }] }));
  }) as typeof fetch;
  assert.deepEqual(await fetchInstances(recording), { ok: true, value: [entry] });
  assert.equal(asked, "/instances");
  assert.deepEqual(await fetchInstances(answer(503, "")), { ok: false, error: "the companion answered 503" });
  assert.deepEqual(await fetchInstances(answer(200, "{")), { ok: false, error: "the companion did not answer" });
  assert.deepEqual(await fetchInstances(answer(200, { list: [] })), { ok: false, error: "the companion's answer is not an instance list" });
  const offline = (async () => {
    throw new TypeError("Failed to fetch");
  }) as typeof fetch;
  assert.deepEqual(await fetchInstances(offline), { ok: false, error: "the companion did not answer" });
});
