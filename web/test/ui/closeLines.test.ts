import assert from "node:assert/strict";
import { test } from "node:test";
import type { CloseReason } from "../../src/net/peerConnectionTypes";
import { describeRelayClose, type RelayCloseReason } from "../../src/net/relayClose";
import { closeLine } from "../../src/ui/closeLines";

const relayReasons: RelayCloseReason[] = [
  { kind: "instanceGone" },
  { kind: "instanceClosed" },
  { kind: "limitBroken", text: "too fast" },
  { kind: "tooManyPages" },
  { kind: "normal" },
  { kind: "badRelayMessage" },
  { kind: "lost", code: 1006, text: "" },
];

test("when the relay closed, its reason gives the line and both reasons the detail", () => {
  for (const relay of relayReasons) {
    for (const reason of [{ kind: "peerClosed" }, { kind: "network", text: "WebSocket 1006" }] as CloseReason[]) {
      const line = closeLine(reason, relay, false);
      // The stream only broke because the relay closed: the relay's line, not "check the network".
      assert.doesNotMatch(line.line, /ネットワークを確認/, `${relay.kind} over ${reason.kind}`);
      assert.ok(line.detail.includes(describeRelayClose(relay)));
    }
  }
});

test("the connection's own reasons win over a relay that only followed them", () => {
  const line = closeLine({ kind: "silent" }, { kind: "closedByPage" }, false);
  assert.match(line.line, /途絶えました/);
  assert.equal(line.detail, "silent");
  assert.match(closeLine({ kind: "rejected" }, { kind: "instanceClosed" }, true).line, /一致しない/);
});

test("every connection reason has its own line", () => {
  const reasons: CloseReason[] = [
    { kind: "protocolError", text: "framing" },
    { kind: "network", text: "WebSocket 1006" },
    { kind: "rejected" },
    { kind: "timedOut" },
    { kind: "peerClosed" },
    { kind: "silent" },
    { kind: "localNetworkDenied" },
    { kind: "cancelled" },
  ];
  const lines = new Set(reasons.map((reason) => closeLine(reason, undefined, false).line));
  assert.equal(lines.size, reasons.length);
  assert.match(closeLine({ kind: "network", text: "WebSocket 1006" }, undefined, false).line, /ネットワークを確認してください（WebSocket 1006）/);
});
