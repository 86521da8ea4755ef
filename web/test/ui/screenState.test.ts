import assert from "node:assert/strict";
import { test } from "node:test";
import type { MonitorInstance } from "../../src/net/instances";
import type { PeerStatus } from "../../src/net/peerConnectionTypes";
import { initialScreen, nextScreen, userTrusts, type Screen, type ScreenEvent } from "../../src/ui/screenState";

const instance: MonitorInstance = { instanceID: "i", deviceID: "mac-host", name: "Studio", version: 6 };
const status = (s: PeerStatus): ScreenEvent => ({ kind: "status", status: s });
const code = status({ kind: "awaitingConfirmation", code: "123456" });
const accepted = status({ kind: "connected", resumed: false });
const resumed = status({ kind: "connected", resumed: true });
const same: ScreenEvent = { kind: "codeAnswered", same: true };
const differ: ScreenEvent = { kind: "codeAnswered", same: false };
const closed = (reason: Extract<PeerStatus, { kind: "closed" }>["reason"]): ScreenEvent => status({ kind: "closed", reason });

function run(events: ScreenEvent[]): Screen {
  return events.reduce(nextScreen, nextScreen(initialScreen, { kind: "chose", instance }));
}

test("the screen follows the connection and the user's answer", () => {
  const cases: [string, ScreenEvent[], string][] = [
    ["chosen", [], "connecting"],
    ["exchanging", [status({ kind: "pairing" })], "connecting"],
    ["code shown", [code], "pairing"],
    ["resumed", [resumed], "listening"],
    ["host accepted, user not yet", [code, accepted], "pairing"],
    ["host accepted, then user", [code, accepted, same], "listening"],
    ["user, then host", [code, same, accepted], "listening"],
    ["user says they differ", [code, accepted, differ], "closed"],
    ["trusted without a code ever shown", [accepted], "closed"],
    ["host declined", [code, same, closed({ kind: "rejected" })], "closed"],
    ["a late status after close changes nothing", [closed({ kind: "silent" }), resumed], "closed"],
    ["answers outside pairing are ignored", [resumed, differ], "listening"],
    ["refused by the page", [code, { kind: "refused", refusal: "notThePlugIn" }], "closed"],
    ["back to the list", [resumed, { kind: "back" }], "list"],
  ];
  for (const [name, events, kind] of cases) assert.equal(run(events).kind, kind, name);
});

test("the user's trust is what lets audio play and a key be kept", () => {
  assert.equal(userTrusts(run([code, accepted])), false);
  assert.equal(userTrusts(run([code, same])), true);
  assert.equal(userTrusts(run([resumed])), true);
  assert.equal(userTrusts(run([code, differ])), false);
});

test("a new code replaces an answer given for an old one", () => {
  const screen = run([code, same, status({ kind: "awaitingConfirmation", code: "654321" })]);
  assert.ok(screen.kind === "pairing" && screen.code === "654321" && !screen.answered);
});

test("closing lines name the reason; a time-out with a code shown asks for the panel's confirmation", () => {
  const shown = run([code, closed({ kind: "timedOut" })]);
  const silent = run([closed({ kind: "timedOut" })]);
  assert.ok(shown.kind === "closed" && silent.kind === "closed");
  assert.match(shown.close.line, /時間切れ/);
  assert.match(silent.close.line, /応答しません/);
  const repairable = run([code, { kind: "refused", refusal: "notThePlugIn", peerDeviceID: "mac-host" }]);
  assert.ok(repairable.kind === "closed" && repairable.canRepair && repairable.close.detail.includes("mac-host"));
});
