import assert from "node:assert/strict";
import { test } from "node:test";
import type { ByteStreamHandler } from "../../src/net/byteStream";
import { MonitorPeerConnection } from "../../src/net/monitorPeerConnection";
import { describeStatus, type PeerInfo } from "../../src/net/peerConnectionTypes";
import type { RelayCloseReason } from "../../src/net/relayClose";
import { describeRelayClose } from "../../src/net/relayClose";
import { RelayTransport, relayURL } from "../../src/net/relayTransport";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import { InMemoryPairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { connectFake, FakeWebSocket } from "./fakeWebSocket";
import { MemoryHost } from "./memoryHost";
import { VirtualClock } from "./virtualClock";

const page = { protocol: "http:", host: "192.168.1.20:8765" };

function relay(): { transport: RelayTransport; socket: FakeWebSocket; events: string[] } {
  const transport = new RelayTransport("A1B2-C3", { location: page, connect: connectFake });
  const events: string[] = [];
  const handler: ByteStreamHandler = {
    ready: () => events.push("ready"),
    received: (bytes) => events.push(`bytes ${[...bytes]}`),
    ended: () => events.push("ended"),
    failed: (description) => events.push(`failed ${description}`),
    cancelled: () => events.push("cancelled"),
  };
  transport.stream.start(handler);
  return { transport, socket: FakeWebSocket.latest!, events };
}

test("the relay's address is the page's own origin", () => {
  assert.equal(relayURL(page, "A1B2-C3"), "ws://192.168.1.20:8765/relay?instance=A1B2-C3");
  assert.equal(relayURL({ protocol: "https:", host: "studio.local" }, "a b&c"), "wss://studio.local/relay?instance=a%20b%26c");
  const { socket } = relay();
  assert.equal(socket.url, "ws://192.168.1.20:8765/relay?instance=A1B2-C3");
  assert.equal(socket.binaryType, "arraybuffer");
});

test("control bytes and datagrams share the socket, each message led by its kind", () => {
  const { transport, socket, events } = relay();
  const datagrams: number[][] = [];
  transport.onDatagram((bytes) => datagrams.push([...bytes]));
  assert.equal(transport.sendDatagram(new Uint8Array(4)), false, "not open yet");
  transport.stream.send(new Uint8Array(3));
  assert.equal(socket.sent.length, 0, "nothing before the socket opens");

  socket.open();
  const control = new Uint8Array(70000).map((_, i) => i);
  transport.stream.send(control);
  assert.deepEqual(socket.sent.map((m) => [m[0], m.length]), [[0, 65536], [0, 4466]], "chunks of at most 65536 bytes in all");
  assert.deepEqual(new Uint8Array([...socket.sent[0]!.subarray(1), ...socket.sent[1]!.subarray(1)]), control);
  socket.sent.length = 0;
  assert.ok(transport.sendDatagram(Uint8Array.of(9, 8)));
  assert.ok(transport.sendDatagram(new Uint8Array(65535)));
  assert.equal(transport.sendDatagram(new Uint8Array(65536)), false, "a datagram that cannot fit one message");
  assert.deepEqual(socket.sent.map((m) => [m[0], m.length]), [[1, 3], [1, 65536]]);

  socket.message(0, Uint8Array.of(1, 2));
  socket.message(0, new Uint8Array(0));
  socket.message(1, Uint8Array.of(3));
  socket.message(1, new Uint8Array(0));
  transport.onDatagram(undefined);
  socket.message(1, Uint8Array.of(4));
  assert.deepEqual(events, ["ready", "bytes 1,2"]);
  assert.deepEqual(datagrams, [[3], []]);
});

test("the companion's close codes", () => {
  const rows: [number, string, RelayCloseReason["kind"], string][] = [
    [4000, "", "instanceGone", "failed WebSocket 4000"],
    [4001, "", "instanceClosed", "ended"],
    [4002, "control too large", "limitBroken", "failed WebSocket 4002 (control too large)"],
    [1013, "", "tooManyPages", "failed WebSocket 1013"],
    [1000, "", "normal", "ended"],
    [1006, "", "lost", "failed WebSocket 1006"],
  ];
  for (const [code, text, kind, streamEvent] of rows) {
    const { transport, socket, events } = relay();
    const reasons: RelayCloseReason[] = [];
    transport.onClose((reason) => reasons.push(reason));
    socket.open();
    socket.closeWith(code, text);
    assert.equal(transport.closeReason?.kind, kind, String(code));
    assert.deepEqual(reasons, [transport.closeReason]);
    assert.deepEqual(events, ["ready", streamEvent], String(code));
    assert.ok(describeRelayClose(transport.closeReason!).length > 0);
    assert.equal(transport.sendDatagram(new Uint8Array(1)), false);
  }
  const limit = relay();
  limit.socket.open();
  limit.socket.closeWith(4002, "datagram rate");
  assert.deepEqual(limit.transport.closeReason, { kind: "limitBroken", text: "datagram rate" });
});

test("what the page cannot read ends the relay; the page's own close is quiet", () => {
  for (const bad of [new ArrayBuffer(0), Uint8Array.of(2, 1).buffer, "text"]) {
    const { transport, socket, events } = relay();
    socket.open();
    socket.raw(bad);
    assert.equal(socket.closedWith, 1000);
    assert.deepEqual(events, ["ready", "failed relay sent a bad message"]);
    socket.closeWith(1000);
    assert.deepEqual(transport.closeReason, { kind: "badRelayMessage" });
  }
  const own = relay();
  own.socket.open();
  own.transport.stream.close();
  assert.equal(own.socket.closedWith, 1000);
  own.socket.closeWith(1000);
  assert.deepEqual(own.events, ["ready"], "the connection that closed the stream hears nothing back");
  assert.deepEqual(own.transport.closeReason, { kind: "closedByPage" });

  const screen = relay();
  screen.socket.open();
  screen.transport.close();
  assert.deepEqual(screen.events, ["ready", "cancelled"]);
});

test("a whole pairing through the relay, until the plug-in goes", () => {
  const clock = new VirtualClock();
  const transport = new RelayTransport("A1B2-C3", { location: page, connect: connectFake });
  const socket = FakeWebSocket.latest!;
  // The companion: control bytes to and from the instance's host, message by message.
  const link = {
    onBytes: undefined as ((bytes: Uint8Array) => void) | undefined,
    ready: () => clock.after(0, () => socket.open()),
    write: (bytes: Uint8Array) => clock.after(0, () => socket.message(0, bytes)),
  };
  const host = new MemoryHost(link, new InMemoryPairingTrustStore());
  const changes: PeerInfo[] = [];
  const connection = new MonitorPeerConnection({
    stream: transport.stream,
    handshake: new PairingHandshake("web-page", "Page", "web"),
    trustStore: new InMemoryPairingTrustStore(),
    clock,
    onEvent: (event) => event.kind === "changed" && changes.push(event.info),
  });
  connection.start();
  host.open();
  const forward = () => {
    for (const message of socket.sent.splice(0)) if (message[0] === 0) link.onBytes?.(message.subarray(1));
  };
  for (let i = 0; i < 5; i += 1) {
    clock.runUntilIdle();
    forward();
  }
  assert.equal(connection.info.status.kind, "awaitingConfirmation");
  host.confirm(true);
  clock.runUntilIdle();
  assert.equal(describeStatus(connection.info.status), "connected");
  assert.equal(connection.info.remote, "instance A1B2-C3");
  assert.ok(transport.sendDatagram(Uint8Array.of(1)), "the audio path is open beside it");

  socket.closeWith(4001);
  assert.equal(describeStatus(connection.info.status), "closed(peerClosed)");
  assert.deepEqual(transport.closeReason, { kind: "instanceClosed" });
});
