import assert from "node:assert/strict";
import { test } from "node:test";
import { ControlFramer } from "../../src/control/controlFramer";
import type { ControlMessage } from "../../src/control/controlMessage";
import { MonitorPeerConnection } from "../../src/net/monitorPeerConnection";
import { describeStatus, type PeerEvent, type PeerInfo, type Timing } from "../../src/net/peerConnectionTypes";
import { PairingHandshake } from "../../src/pairing/pairingHandshake";
import { InMemoryPairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { MemoryHost } from "./memoryHost";
import { memoryStream, type StreamFarEnd } from "./memoryStream";
import { VirtualClock } from "./virtualClock";

// The page's connection against an in-memory plug-in host, on virtual time: no test waits.
class World {
  readonly clock = new VirtualClock();
  readonly hostStore = new InMemoryPairingTrustStore();
  readonly pageStore = new InMemoryPairingTrustStore();
  readonly changes: PeerInfo[] = [];
  readonly messages: ControlMessage[] = [];
  far!: StreamFarEnd;
  host!: MemoryHost;
  connection!: MonitorPeerConnection;

  /** Both stores hold the same key, as after an earlier pairing. */
  paired(): this {
    const key = new Uint8Array(32).fill(5);
    this.hostStore.save(key, "web-page");
    this.pageStore.save(key, "mac-host");
    return this;
  }

  connect(options: { timing?: Timing; holdsProof?: boolean; openHost?: boolean } = {}): this {
    const { stream, far } = memoryStream(this.clock, "instance A");
    this.far = far;
    this.host = new MemoryHost(far, this.hostStore, options.holdsProof === undefined ? {} : { holdsProof: options.holdsProof });
    this.connection = new MonitorPeerConnection({
      stream,
      handshake: new PairingHandshake("web-page", "Page", "web"),
      trustStore: this.pageStore,
      clock: this.clock,
      onEvent: (event: PeerEvent) => (event.kind === "changed" ? this.changes.push(event.info) : this.messages.push(event.message)),
      ...(options.timing ? { timing: options.timing } : {}),
    });
    this.connection.start();
    if (options.openHost !== false) this.host.open();
    this.clock.runUntilIdle();
    return this;
  }

  get status(): string {
    return describeStatus(this.connection.info.status);
  }

  get closedCount(): number {
    return this.changes.filter((info) => info.status.kind === "closed").length;
  }
}

function clearFrame(message: ControlMessage): Uint8Array {
  const frame = ControlFramer.frame(message);
  if (!frame.ok) throw new Error(`cannot frame ${message.type}`);
  return frame.value;
}

// Read through a function, so an assertion on one reading does not narrow the next.
const keysOf = (world: World) => world.connection.datagramKeys;
const code = (world: World) => (world.connection.info.status.kind === "awaitingConfirmation" ? world.connection.info.status.code : "");

for (const holdsProof of [false, true]) {
  test(`a whole pairing, then a resume with the stored key (host ${holdsProof ? "holds its proof back" : "proves at once"})`, () => {
    const world = new World().connect({ holdsProof });
    assert.equal(world.changes[0]!.status.kind, "pairing");
    assert.equal(world.status, `awaitingConfirmation(${code(world)})`);
    assert.equal(code(world), world.host.coordinator.state.kind === "awaitingConfirmation" ? world.host.coordinator.state.code : "?");
    assert.equal(keysOf(world), undefined);
    // The page's offer, its proof's absence, then its nonce once the host committed to its own.
    assert.deepEqual(world.host.takeTypes(), ["pairingOffer", "pairingProofUnavailable", "pairingNonce"]);

    world.host.confirm(true);
    world.clock.runUntilIdle();
    assert.equal(world.status, "connected");
    const info = world.connection.info;
    assert.deepEqual(
      [info.peerDeviceID, info.peerName, info.peerPlatform, info.remote, info.keySaveFailed, info.securityVersion],
      ["mac-host", "Studio", "mac", "instance A", false, 2n],
    );
    assert.equal(world.connection.sessionKey, undefined, "no version 1 key");
    assert.deepEqual(keysOf(world)?.audio, world.host.connectionKeys?.audio);
    assert.deepEqual(keysOf(world)?.subscribe, world.host.connectionKeys?.subscribe);
    assert.deepEqual(world.messages.map((m) => m.type), ["hello", "streamInfo"]);
    assert.deepEqual(world.pageStore.longTermKey("mac-host"), world.hostStore.longTermKey("web-page"));

    // Resumed: no code on either side, a new session key.
    const again = new World();
    again.hostStore.save(world.hostStore.longTermKey("web-page")!, "web-page");
    again.pageStore.save(world.pageStore.longTermKey("mac-host")!, "mac-host");
    again.connect({ holdsProof });
    assert.equal(again.status, "connected(resumed)");
    assert.ok(again.changes.every((c) => c.status.kind !== "awaitingConfirmation"));
    assert.deepEqual(keysOf(again)?.audio, again.host.connectionKeys?.audio);
    assert.notDeepEqual(keysOf(again)?.audio, keysOf(world)?.audio);
    assert.deepEqual(again.messages.map((m) => m.type), ["hello", "streamInfo"]);
  });
}

test("a wrong proof falls back to the code; a declined code closes as rejected", () => {
  // A host that proves at once with another key: its proof does not pass, and in version 2 a
  // proof that does not pass is not the host's.
  const eager = new World();
  eager.hostStore.save(new Uint8Array(32).fill(1), "web-page");
  eager.pageStore.save(new Uint8Array(32).fill(2), "mac-host");
  eager.connect();
  assert.equal(eager.status, "closed(protocolError(proofRefused))");

  // The plug-in's way: it answers the page's proof, which failed, with no proof; the code decides.
  const world = new World();
  world.hostStore.save(new Uint8Array(32).fill(1), "web-page");
  world.pageStore.save(new Uint8Array(32).fill(2), "mac-host");
  world.connect({ holdsProof: true });
  assert.equal(world.connection.info.status.kind, "awaitingConfirmation");
  world.host.confirm(false); // "pairingDecision"(false), then "bye" in the same stretch
  world.clock.runUntilIdle();
  assert.equal(world.status, "closed(rejected)");
  assert.equal(world.closedCount, 1);
  assert.deepEqual(world.pageStore.longTermKey("mac-host"), new Uint8Array(32).fill(2), "the stored key is untouched");
  assert.equal(world.connection.datagramKeys, undefined);
});

test("time-outs, on injected time", () => {
  // A host that never offers: the exchange must be done within 10 s, and the page says "bye".
  const quiet = new World().connect({ openHost: false });
  quiet.host.answers = false;
  quiet.far.ready();
  quiet.clock.runUntilIdle();
  assert.deepEqual(quiet.host.takeTypes(), ["pairingOffer"]);
  quiet.clock.advance(9999);
  assert.equal(quiet.status, "pairing");
  quiet.clock.advance(1);
  assert.equal(quiet.status, "closed(timedOut)");
  assert.deepEqual(quiet.host.takeTypes(), ["bye"]);
  assert.ok(quiet.far.nearClosed);

  // Nobody answers the code: the pairing time-out (120 s from ready) ends it.
  const waiting = new World().connect();
  waiting.clock.advance(119_999);
  assert.equal(waiting.connection.info.status.kind, "awaitingConfirmation");
  waiting.clock.advance(1);
  assert.equal(waiting.status, "closed(timedOut)");
  assert.equal(waiting.host.takeTypes().at(-1), "bye");
  assert.equal(waiting.clock.pendingCount, 0, "no timer left behind");
});

test("a trusted page pings every 2 s with its monotonic time and measures the round trip", () => {
  const world = new World().paired().connect();
  const trustedAt = world.clock.now();
  world.host.takeTypes();
  world.clock.advance(6500);
  const pings = world.host.received.splice(0);
  assert.deepEqual(
    pings.map((m) => (m.type === "ping" ? m.t : undefined)),
    [BigInt((trustedAt + 2000) * 1000), BigInt((trustedAt + 4000) * 1000), BigInt((trustedAt + 6000) * 1000)],
  );
  assert.equal(world.connection.info.roundTripMilliseconds, 0);

  // A pong from the future of the page's clock measures nothing.
  world.host.send({ type: "pong", t: BigInt((world.clock.now() - 2.5) * 1000) });
  world.clock.runUntilIdle();
  assert.equal(world.connection.info.roundTripMilliseconds, 2.5);
  const changes = world.changes.length;
  world.host.send({ type: "pong", t: BigInt((world.clock.now() + 1000) * 1000) });
  world.clock.runUntilIdle();
  assert.equal(world.connection.info.roundTripMilliseconds, 2.5);
  assert.equal(world.changes.length, changes);
  // The host's own pings are answered.
  world.host.send({ type: "ping", t: 42n });
  world.clock.runUntilIdle();
  assert.deepEqual(world.host.received.at(-1), { type: "pong", t: 42n });
});

test("a host that falls silent is closed after more than 8 s, with a bye", () => {
  const world = new World().paired().connect();
  world.clock.advance(60_000);
  assert.equal(world.status, "connected(resumed)", "pongs keep it up");
  world.far.stall();
  world.host.takeTypes();
  world.clock.advance(8000);
  assert.equal(world.status, "connected(resumed)");
  world.clock.advance(1000);
  assert.equal(world.status, "closed(silent)");
  assert.equal(world.connection.info.roundTripMilliseconds, undefined);
  assert.equal(world.host.takeTypes().at(-1), "bye");
});

test("how a host can end the connection", () => {
  const rows: [string, (world: World) => void, string, boolean][] = [
    ["bye", (w) => w.host.send({ type: "bye" }), "closed(peerClosed)", false],
    ["end of stream", (w) => w.far.end(), "closed(peerClosed)", false],
    ["broken stream", (w) => w.far.fail("WebSocket 1006"), "closed(network(WebSocket 1006))", false],
    ["a 65553-byte prefix (65536 and a tag, and one)", (w) => w.far.write(new Uint8Array([0, 1, 0, 0x11])), "closed(protocolError(framing))", false],
    ["a frame in the clear after trust", (w) => w.far.write(clearFrame({ type: "bye" })), "closed(protocolError(record))", false],
    [
      "a sealed frame replayed",
      (w) => {
        const frame = w.host.frame({ type: "playhead", playhead: { isPlaying: false } });
        w.far.write(frame);
        w.far.write(frame);
      },
      "closed(protocolError(record))",
      false,
    ],
    [
      "a sealed frame dropped",
      (w) => (w.host.frame({ type: "playhead", playhead: { isPlaying: false } }), w.host.send({ type: "ping", t: 2n })),
      "closed(protocolError(record))",
      false,
    ],
    [
      "a sealed frame changed",
      (w) => {
        const frame = w.host.frame({ type: "ping", t: 1n });
        frame[9] = (frame[9] ?? 0) ^ 1;
        w.far.write(frame);
      },
      "closed(protocolError(record))",
      false,
    ],
    ["a late pairing message", (w) => w.host.send({ type: "pairingProofUnavailable" }), 'closed(protocolError(unexpectedMessage("pairing after trust")))', true],
  ];
  for (const [name, end, status, pageSaysBye] of rows) {
    const world = new World().paired().connect();
    world.host.takeTypes();
    end(world);
    world.clock.runUntilIdle();
    assert.equal(world.status, status, name);
    assert.equal(world.closedCount, 1, name);
    assert.deepEqual(world.host.takeTypes(), pageSaysBye ? ["bye"] : [], name);
    assert.equal(world.connection.datagramKeys, undefined, `${name}: the keys are wiped`);
    world.clock.advance(200_000);
    assert.equal(world.closedCount, 1, `${name}: closed is final`);
  }
});

test("before trust: a ping is a protocol error, and nothing is sent for the screen", () => {
  const world = new World().connect();
  world.connection.send({ type: "transportCommand", command: { id: "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", action: "play" } });
  world.clock.runUntilIdle();
  assert.deepEqual(world.host.takeTypes(), ["pairingOffer", "pairingProofUnavailable", "pairingNonce"]);
  world.host.send({ type: "ping", t: 1n });
  world.clock.runUntilIdle();
  assert.equal(world.status, 'closed(protocolError(unexpectedMessage("ping")))');
  assert.deepEqual(world.host.takeTypes(), ["bye"]);
});

test("after trust: messages go out, arrive whole from split bytes, and cancel says bye once", () => {
  const world = new World().paired().connect();
  world.host.takeTypes();
  world.connection.send({ type: "nack", streamID: 7, sequences: [1, 2] });
  world.clock.runUntilIdle();
  assert.deepEqual(world.host.received.splice(0), [{ type: "nack", streamID: 7, sequences: [1, 2] }]);

  world.host.answersPings = false; // its pongs would cut into the frame being written
  const frame = world.host.frame({ type: "transport", transport: { streamPosition: 128n, songSample: 0n, isPlaying: true } });
  for (const byte of frame) {
    world.far.write(new Uint8Array([byte]));
    world.clock.advance(100);
  }
  assert.deepEqual(world.messages.at(-1), { type: "transport", transport: { streamPosition: 128n, songSample: 0n, isPlaying: true } });
  world.host.takeTypes(); // the pings meanwhile

  world.connection.cancel();
  world.connection.cancel();
  world.clock.runUntilIdle();
  assert.equal(world.status, "closed(cancelled)");
  assert.equal(world.closedCount, 1);
  assert.deepEqual(world.host.takeTypes(), ["bye"]);
  world.connection.send({ type: "bye" });
  world.clock.runUntilIdle();
  assert.deepEqual(world.host.takeTypes(), [], "nothing after close");
});

test("a key the page cannot store still connects, and says so", () => {
  const world = new World();
  world.pageStore.save = () => false;
  world.connect();
  world.host.confirm(true);
  world.clock.runUntilIdle();
  assert.equal(world.status, "connected");
  assert.ok(world.connection.info.keySaveFailed);
});
