import assert from "node:assert/strict";
import { test } from "node:test";
import { SealingKey } from "../../src/audio/audioKey";
import { encodeAudioPacket } from "../../src/audio/audioPacket";
import { decodeAudioSubscribe } from "../../src/audio/audioSubscribe";
import type { MonitorInstance } from "../../src/net/instances";
import { InMemoryPairingTrustStore } from "../../src/pairing/pairingTrustStore";
import { PlaybackRing } from "../../src/receive/playbackRing";
import { ListenSession } from "../../src/ui/listenSession";
import { MemoryHost } from "../net/memoryHost";
import { VirtualClock } from "../net/virtualClock";
import { packet } from "../receive/packets";
import { VirtualTime } from "../receive/support/virtualTime";
import { FakeLink } from "./fakeLink";

// A session against an in-memory plug-in host, on virtual time.
const instance: MonitorInstance = { instanceID: "inst-1", serviceName: "Studio", deviceID: "mac-host", name: "Studio", version: 6 };

class World {
  readonly clock = new VirtualClock();
  readonly time = new VirtualTime();
  readonly hostStore = new InMemoryPairingTrustStore();
  readonly pageStore = new InMemoryPairingTrustStore();
  link!: FakeLink;
  host!: MemoryHost;
  session!: ListenSession;
  changes = 0;

  paired(): this {
    const key = new Uint8Array(32).fill(5);
    this.hostStore.save(key, "web-page");
    this.pageStore.save(key, "mac-host");
    return this;
  }

  // `tapped`: the user has already tapped to listen (the output drains the ring from the start).
  connect(options: { repair?: boolean; hostID?: string; tapped?: boolean } = {}): this {
    this.link = new FakeLink(this.clock);
    this.host = new MemoryHost(this.link.far, this.hostStore, options.hostID === undefined ? {} : { deviceID: options.hostID });
    let ids = 0;
    this.session = new ListenSession({
      instance,
      deviceID: "web-page",
      deviceName: "Page",
      trustStore: this.pageStore,
      clock: this.clock,
      link: this.link,
      ring: new PlaybackRing(4096),
      scheduler: this.time,
      repair: options.repair ?? false,
      newCommandID: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`,
      onChange: () => void (this.changes += 1),
    });
    this.session.start();
    if (options.tapped ?? true) this.session.listen();
    this.host.open();
    this.clock.runUntilIdle();
    return this;
  }

  run(): void {
    this.clock.runUntilIdle();
  }

  /** Read through a call, so that an earlier assertion does not narrow what later reads see. */
  streamID(): number | undefined {
    return this.session.receiver?.streamID;
  }

  get screen(): string {
    return this.session.screen.kind;
  }
}

test("a new pairing keeps no key and plays nothing until the page's user confirms, even after the host accepted", () => {
  const w = new World().connect();
  assert.equal(w.screen, "pairing");
  w.host.confirm(true);
  w.run();
  const screen = w.session.screen;
  assert.ok(screen.kind === "pairing" && screen.hostAccepted && !screen.answered);
  assert.equal(w.pageStore.longTermKey("mac-host"), undefined);
  assert.equal(w.streamID(), undefined, "the announced stream is held");

  w.session.answerCode(true);
  assert.equal(w.screen, "listening");
  assert.ok(w.pageStore.longTermKey("mac-host") !== undefined);
  assert.equal(w.streamID(), 7);
  // The receiver subscribed, sealed with the subscribe key the host holds (security version 2).
  const subscribe = decodeAudioSubscribe(w.link.datagrams[0]!, new SealingKey(w.host.connectionKeys!.subscribe));
  assert.ok(subscribe.ok && subscribe.value.kind === "subscribe" && subscribe.value.streamID === 7);
});

test("confirming before the host accepts listens once it does", () => {
  const w = new World().connect();
  w.session.answerCode(true);
  assert.equal(w.screen, "pairing");
  assert.equal(w.pageStore.longTermKey("mac-host"), undefined, "nothing to keep before the host's decision");
  w.host.confirm(true);
  w.run();
  assert.equal(w.screen, "listening");
  assert.ok(w.pageStore.longTermKey("mac-host") !== undefined);
});

test("codes that differ keep no key and say bye, whatever the host decided", () => {
  for (const hostAccepts of [false, true]) {
    const w = new World().connect();
    if (hostAccepts) {
      w.host.confirm(true);
      w.run();
    }
    w.session.answerCode(false);
    w.run();
    const screen = w.session.screen;
    assert.ok(screen.kind === "closed" && screen.close.line.includes("一致しない"), `host accepted: ${hostAccepts}`);
    assert.equal(w.pageStore.longTermKey("mac-host"), undefined);
    assert.ok(w.host.takeTypes().includes("bye"));
  }
});

test("a stored key resumes without a code", () => {
  const w = new World().paired().connect();
  const screen = w.session.screen;
  assert.ok(screen.kind === "listening" && screen.resumed);
  assert.equal(w.session.receiver?.streamID, 7);
});

test("a host that cannot prove the stored key is refused unless the user asked to pair again", () => {
  const w = new World().paired();
  w.hostStore.remove("web-page");
  w.connect();
  const screen = w.session.screen;
  assert.ok(screen.kind === "closed" && screen.canRepair);
  assert.ok(w.pageStore.longTermKey("mac-host") !== undefined, "the real plug-in's key stays");

  w.connect({ repair: true });
  assert.equal(w.screen, "pairing");
});

test("a host answering with another device ID than the chosen instance's is refused", () => {
  const w = new World().connect({ hostID: "mac-other" });
  const screen = w.session.screen;
  assert.ok(screen.kind === "closed" && screen.close.line.includes("別のプラグイン"));
});

test("before the tap nothing subscribes, so nothing piles up to be trimmed when sound starts", () => {
  const w = new World().paired().connect({ tapped: false });
  assert.equal(w.screen, "listening");
  assert.equal(w.session.stream?.streamID, 7, "the stream is known, for the output's rate");
  assert.equal(w.streamID(), undefined);
  assert.equal(w.link.datagrams.length, 0);
  w.session.listen();
  w.run();
  assert.equal(w.streamID(), 7);
  const subscribe = decodeAudioSubscribe(w.link.datagrams[0]!, new SealingKey(w.host.connectionKeys!.subscribe));
  assert.ok(subscribe.ok && subscribe.value.streamID === 7, "subscribed once sound starts");
});

test("lost packets go to the host as a nack on the control connection", () => {
  const w = new World().paired().connect();
  const key = new SealingKey(w.host.connectionKeys!.audio);
  for (const sequence of [1, 3]) {
    const bytes = encodeAudioPacket(packet(sequence, { stream: 7 }), key);
    assert.ok(bytes.ok);
    w.link.deliver(bytes.value);
  }
  w.host.takeTypes();
  w.time.advance(20);
  w.run();
  const nack = w.host.received.find((m) => m.type === "nack");
  assert.deepEqual(nack, { type: "nack", streamID: 7, sequences: [2] });
});

test("a transport command is sent and its result shown; an unknown result changes nothing", () => {
  const w = new World().paired().connect();
  assert.equal(w.session.command("seek", { seconds: 86400 }), false, "an invalid seek is not sent");
  assert.equal(w.session.command("play"), true);
  w.run();
  const sent = w.host.received.find((m) => m.type === "transportCommand");
  assert.ok(sent?.type === "transportCommand" && sent.command.action === "play");
  w.host.send({ type: "transportResult", result: { id: "00000000-0000-4000-8000-000000000099", outcome: "done" } });
  w.host.send({ type: "transportResult", result: { id: sent.command.id, outcome: "logicNotFront" } });
  w.run();
  const [line] = w.session.commands.latest(1);
  assert.equal(line?.text, "再生: Logic が前面にありません");
  assert.equal(line?.failed, true);
});

test("transport, song and the whole song's overview reach the models; a track's overview does not", () => {
  const w = new World().paired().connect();
  w.host.send({ type: "transport", transport: { streamPosition: 0n, songSample: 96000n, isPlaying: false, tempo: 120 } });
  w.host.send({ type: "song", song: { projectName: "Song" } });
  const overview = { startSeconds: 0, binSeconds: 0.1, peaks: new Uint8Array([10]), rms: new Uint8Array([5]) };
  w.host.send({ type: "overview", overview: { ...overview, track: 2n } });
  w.run();
  assert.equal(w.session.receiver?.playState().songSample, 96000);
  assert.equal(w.session.song?.projectName, "Song");
  assert.equal(w.session.overview, undefined);
  w.host.send({ type: "overview", overview });
  w.run();
  const whole = (s: ListenSession) => s.overview;
  assert.equal(whole(w.session)?.peaks[0], 10);
});

test("a stream told again keeps its receiver; a new stream replaces it", () => {
  const w = new World().paired().connect();
  const first = w.session.receiver;
  w.host.send({ type: "streamInfo", streamInfo: { streamID: 7, sampleRate: 48000, channels: 2, udpPort: 50000 } });
  w.run();
  assert.equal(w.session.receiver, first);
  w.host.send({ type: "streamInfo", streamInfo: { streamID: 8, sampleRate: 48000, channels: 2, udpPort: 50001 } });
  w.run();
  assert.equal(w.session.receiver?.streamID, 8);
  assert.notEqual(w.session.receiver, first);
});

test("the relay's reason names the close", () => {
  const w = new World().paired().connect();
  w.link.closeWith({ kind: "instanceGone" });
  w.run();
  const screen = w.session.screen;
  assert.ok(screen.kind === "closed");
  assert.match(screen.close.line, /見つかりません/);
  assert.match(screen.close.detail, /instance is gone/);
});

test("disconnecting unsubscribes, then says bye 50 ms later", () => {
  const w = new World().paired().connect();
  w.host.takeTypes();
  const before = w.link.datagrams.length;
  w.session.disconnect();
  w.run();
  const last = decodeAudioSubscribe(w.link.datagrams[before]!, new SealingKey(w.host.connectionKeys!.subscribe));
  assert.ok(last.ok && last.value.kind === "unsubscribe");
  w.clock.advance(49);
  assert.ok(!w.host.takeTypes().includes("bye"), "not yet: the sender may not have taken the unsubscribe");
  w.clock.advance(1);
  assert.ok(w.host.takeTypes().includes("bye"));
  assert.equal(w.screen, "closed");
});
