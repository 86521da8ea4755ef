import { fetchInstances, type MonitorInstance } from "../net/instances";
import { browserClock } from "../net/clock";
import { RelayTransport } from "../net/relayTransport";
import { IndexedDbPairingTrustStore } from "../pairing/indexedDbTrustStore";
import { pageDeviceID, pageDeviceName, setPageDeviceName } from "../pairing/pageIdentity";
import { startAudioOutput, type AudioOutput } from "../output/audioOutput";
import { publishOutputProbe } from "../output/outputProbe";
import type { MonitorMode } from "../receive/monitorMode";
import { ListenSession } from "./listenSession";
import type { AudioStatus, ListeningActions } from "./listeningSnapshot";
import { LiveListening } from "./liveListening";
import { PeakMeteringRing } from "./peakRing";
import { screenKey } from "./screenKey";
import { closedView } from "./views/closedView";
import { ListeningView } from "./views/listeningView";
import { listView, type InstanceList } from "./views/listView";
import { connectingView, pairingView } from "./views/pairingView";

// The page's glue: identity, trust store, instance list, one session at a time, the audio
// output started from the user's tap, and the views mounted for the session's screen. The
// decisions live in ListenSession and screenState; this only wires them to the DOM.

const lastInstanceKey = "kaldro.monitor.lastInstance";
const ringFrames = 16384;

export class PageApp {
  private list: InstanceList = { kind: "loading" };
  private session: ListenSession | null = null;
  private output: AudioOutput | null = null;
  private audioError: string | undefined;
  private mountedKey = "";
  private listening: ListeningView | null = null;
  private frameRequested = false;
  private resumedOnce = false;
  private attempts = 0;
  private readonly ring = new PeakMeteringRing(ringFrames);
  private readonly deviceID: string;
  private pageName: string;
  private mode: MonitorMode = "stereo"; // kept across sessions

  // The list shows at once; the trust store opens meanwhile (IndexedDB may be slow or absent).
  private readonly store: Promise<IndexedDbPairingTrustStore>;

  private constructor(private readonly root: HTMLElement) {
    this.deviceID = pageDeviceID(localStorage);
    this.pageName = pageDeviceName(localStorage, navigator);
    this.store = IndexedDbPairingTrustStore.open({ onWriteFailed: (id) => this.session?.storeWriteFailedFor(id) });
  }

  static start(root: HTMLElement): PageApp {
    const app = new PageApp(root);
    app.render();
    void app.refresh();
    return app;
  }

  private async refresh(): Promise<void> {
    this.list = { kind: "loading" };
    this.render();
    const answer = await fetchInstances();
    this.list = answer.ok ? { kind: "loaded", instances: answer.value } : { kind: "failed", why: answer.error };
    this.render();
    if (answer.ok && !this.resumedOnce) await this.resumeLast(answer.value);
  }

  // A reload goes back to the plug-in it listened to, when a key for it is stored.
  private async resumeLast(instances: readonly MonitorInstance[]): Promise<void> {
    this.resumedOnce = true;
    const last = readStorage(lastInstanceKey);
    const instance = instances.find((i) => i.instanceID === last);
    if (instance === undefined) return;
    const key = (await this.store).longTermKey(instance.deviceID);
    if (key === undefined || this.session !== null || this.attempts > 0) return; // the user chose meanwhile
    key.fill(0);
    void this.choose(instance, false);
  }

  private async choose(instance: MonitorInstance, repair: boolean): Promise<void> {
    const attempt = ++this.attempts;
    this.session?.disconnect();
    this.session = null;
    const store = await this.store;
    await store.reload(); // another tab may have paired meanwhile
    if (attempt !== this.attempts) return; // a later choice won
    writeStorage(lastInstanceKey, instance.instanceID);
    const link = new RelayTransport(instance.instanceID);
    const session = new ListenSession({
      instance,
      deviceID: this.deviceID,
      deviceName: this.pageName,
      trustStore: store,
      clock: browserClock,
      link,
      ring: this.ring,
      repair,
      mode: this.mode,
      outputPeriodFrames: () => this.output?.periodFrames() ?? 0,
      onChange: () => {
        if (this.session === session) this.render();
      },
    });
    this.session = session;
    session.start(); // the same task that made the relay
    this.render();
  }

  private back(): void {
    this.attempts += 1;
    this.session?.disconnect();
    this.session = null;
    void this.refresh();
  }

  // Inside the tap's handler: phones allow sound only from there.
  private tap(): void {
    const stream = this.session?.stream;
    if (stream === undefined) return;
    this.audioError = undefined;
    this.session?.listen();
    if (this.output !== null && this.output.sampleRate === stream.sampleRate) {
      void this.output.resume().then(() => this.render());
      return;
    }
    void this.output?.close();
    this.output = null;
    try {
      const output = startAudioOutput({ sampleRate: stream.sampleRate, ring: this.ring, beforeRead: () => this.session?.pump() });
      this.output = output;
      publishOutputProbe(output, "kaldroOutput");
      // For the browser test's figures: how much audio waits between the network and the output.
      (window as unknown as Record<string, unknown>)["kaldroListening"] = {
        stats: () => this.session?.stats,
        queuedMilliseconds: () => (this.ring.queuedFrames / stream.sampleRate) * 1000,
      };
      output.context.addEventListener("statechange", () => this.render());
      void output.ready.then(() => this.render());
    } catch (error) {
      this.audioError = error instanceof Error ? error.message : String(error);
    }
    this.render();
  }

  private audioStatus(): AudioStatus {
    const stream = this.session?.stream;
    if (stream === undefined) return { kind: "waitingForStream" };
    if (this.audioError !== undefined) return { kind: "failed", why: this.audioError };
    const output = this.output;
    if (output === null || output.sampleRate !== stream.sampleRate || output.context.state !== "running") return { kind: "needsTap" };
    return { kind: "playing" };
  }

  private render(): void {
    const session = this.session;
    const screen = session?.screen ?? { kind: "list" as const };
    const key = screenKey(screen, this.list, session?.peer.peerName);
    if (key === this.mountedKey) return this.requestFrame();
    this.mountedKey = key;
    this.listening = null;
    let view: HTMLElement;
    switch (screen.kind) {
      case "list":
        view = listView(this.list, this.pageName, {
          refresh: () => void this.refresh(),
          choose: (instance) => void this.choose(instance, false),
          rename: (name) => (this.pageName = setPageDeviceName(localStorage, name, navigator)),
        });
        break;
      case "connecting":
        view = connectingView(screen.instance.name, { cancel: () => this.back() });
        break;
      case "pairing":
        view = pairingView(screen, session?.peer.peerName ?? screen.instance.name, { answer: (same) => session?.answerCode(same) });
        break;
      case "closed":
        view = closedView(screen, {
          retry: () => void this.choose(screen.instance, false),
          repair: () => void this.choose(screen.instance, true),
          back: () => this.back(),
        });
        break;
      case "listening": {
        if (session === null) return;
        this.listening = new ListeningView(new LiveListening(session, this.ring, () => this.audioStatus()), this.listeningActions(session));
        view = this.listening.element;
        break;
      }
    }
    this.root.replaceChildren(view);
    this.requestFrame();
  }

  private listeningActions(session: ListenSession): ListeningActions {
    return {
      tap: () => this.tap(),
      play: () => void session.command("play"),
      stop: () => void session.command("stop"),
      toggleLoop: () => void session.command(session.transport?.isCycling === true ? "loopOff" : "loopOn"),
      seek: (seconds) => void session.command("seek", { seconds }),
      setMode: (mode: MonitorMode) => {
        this.mode = mode;
        session.setMode(mode);
      },
      disconnect: () => session.disconnect(),
    };
  }

  // The listening view follows the browser's frames while it is mounted.
  private requestFrame(): void {
    if (this.frameRequested || this.listening === null) return;
    this.frameRequested = true;
    requestAnimationFrame((now) => {
      this.frameRequested = false;
      if (this.listening === null) return;
      this.listening.frame(now);
      this.requestFrame();
    });
  }
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused: a reload shows the list.
  }
}
