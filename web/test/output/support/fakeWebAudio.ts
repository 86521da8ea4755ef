// Stand-ins for the browser's Web Audio objects, enough for the output's glue: each records
// what was made of it. Installed on globalThis for one test and removed after it.

export class FakeNode {
  connectedTo: unknown[] = [];
  disconnected = false;
  connect(target: unknown) {
    this.connectedTo.push(target);
  }
  disconnect() {
    this.disconnected = true;
  }
}

export class FakeScriptProcessor extends FakeNode {
  onaudioprocess: ((event: { outputBuffer: FakeBuffer }) => void) | null = null;
  constructor(
    readonly bufferSize: number,
    readonly inputs: number,
    readonly outputs: number,
  ) {
    super();
  }
}

export class FakeBuffer {
  readonly channels: Float32Array[];
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
  ) {
    this.channels = Array.from({ length: numberOfChannels }, () => new Float32Array(length).fill(7));
  }
  getChannelData(channel: number): Float32Array {
    const data = this.channels[channel];
    if (data === undefined) throw new Error(`no channel ${channel}`);
    return data;
  }
}

export class FakeWorkletNode extends FakeNode {
  static made: FakeWorkletNode[] = [];
  readonly posted: unknown[] = [];
  readonly port = {
    onmessage: null as ((event: { data: unknown }) => void) | null,
    postMessage: (message: unknown) => this.posted.push(message),
  };
  constructor(
    readonly context: unknown,
    readonly name: string,
    readonly options: AudioWorkletNodeOptions,
  ) {
    super();
    FakeWorkletNode.made.push(this);
  }
}

export interface FakeSettings {
  actualRate?: number; // a browser that ignores the rate asked for
  worklet?: "loads" | "fails" | "absent";
}

export class FakeContext {
  static made: FakeContext[] = [];
  static settings: FakeSettings = {};
  readonly sampleRate: number;
  readonly destination = { kind: "destination" };
  readonly baseLatency = 0.005;
  readonly outputLatency = 0.02;
  readonly processors: FakeScriptProcessor[] = [];
  readonly started: unknown[] = [];
  readonly modules: string[] = [];
  resumed = 0;
  closed = false;
  audioWorklet?: { addModule(url: string): Promise<void> };

  constructor(readonly options: AudioContextOptions) {
    this.sampleRate = FakeContext.settings.actualRate ?? options.sampleRate ?? 48000;
    const worklet = FakeContext.settings.worklet ?? "absent";
    if (worklet !== "absent") {
      this.audioWorklet = {
        addModule: async (url: string) => {
          this.modules.push(url);
          if (worklet === "fails") throw new Error("no worklet here");
        },
      };
    }
    FakeContext.made.push(this);
  }
  resume() {
    this.resumed++;
    return Promise.resolve();
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
  createScriptProcessor(size: number, inputs: number, outputs: number) {
    const node = new FakeScriptProcessor(size, inputs, outputs);
    this.processors.push(node);
    return node;
  }
  createBuffer(channels: number, length: number) {
    return new FakeBuffer(channels, length);
  }
  createBufferSource() {
    const source = Object.assign(new FakeNode(), { buffer: null as unknown, start: () => this.started.push(source.buffer) });
    return source;
  }
}

// Runs `body` with the fakes as the page's Web Audio and `isSecureContext` as given.
export async function withFakeWebAudio(settings: FakeSettings & { secure?: boolean }, body: () => Promise<void> | void): Promise<void> {
  const scope = globalThis as Record<string, unknown>;
  const saved = { AudioContext: scope.AudioContext, AudioWorkletNode: scope.AudioWorkletNode, isSecureContext: scope.isSecureContext };
  FakeContext.settings = settings;
  FakeContext.made = [];
  FakeWorkletNode.made = [];
  scope.AudioContext = FakeContext;
  scope.AudioWorkletNode = FakeWorkletNode;
  scope.isSecureContext = settings.secure ?? false;
  try {
    await body();
  } finally {
    Object.assign(scope, saved);
  }
}
