import { processorName } from "./workletMessages";

// The playback worklet's code, loaded as a module from a Blob URL (an audio worklet cannot
// import the page's bundle). It only copies: queued blocks to the output, silence when none is
// queued, and every batch of played frames back to the main thread. Changes to echoing apply
// from the next batch, so a batch is echoed whole or not at all.
export const workletProcessorSource = `
class KaldroPlaybackProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const settings = (options && options.processorOptions) || {};
    this.ackFrames = settings.ackFrames > 0 ? settings.ackFrames : 256;
    this.echo = settings.echo !== false;
    this.nextEcho = this.echo;
    this.blocks = [];
    this.offset = 0;
    this.batchFrames = 0;
    this.silent = [];
    this.echoLeft = new Float32Array(this.ackFrames + 128);
    this.echoRight = new Float32Array(this.ackFrames + 128);
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message.type === "audio") this.blocks.push(message);
      else if (message.type === "echo") this.nextEcho = message.on;
    };
  }

  process(inputs, outputs) {
    const channels = outputs[0];
    if (!channels || channels.length === 0) return true;
    const left = channels[0];
    const right = channels.length > 1 ? channels[1] : null;
    const frames = left.length;
    if (this.batchFrames + frames > this.echoLeft.length) this.flush();
    if (frames > this.echoLeft.length) {
      this.echoLeft = new Float32Array(frames);
      this.echoRight = new Float32Array(frames);
    }
    let i = 0;
    while (i < frames) {
      const block = this.blocks[0];
      if (block === undefined) {
        left.fill(0, i);
        if (right) right.fill(0, i);
        this.markSilent(this.batchFrames + i, frames - i);
        break;
      }
      const n = Math.min(frames - i, block.left.length - this.offset);
      left.set(block.left.subarray(this.offset, this.offset + n), i);
      if (right) right.set(block.right.subarray(this.offset, this.offset + n), i);
      this.offset += n;
      i += n;
      if (this.offset >= block.left.length) {
        this.blocks.shift();
        this.offset = 0;
      }
    }
    if (this.echo) {
      this.echoLeft.set(left, this.batchFrames);
      this.echoRight.set(right || left, this.batchFrames);
    }
    this.batchFrames += frames;
    if (this.batchFrames >= this.ackFrames) this.flush();
    return true;
  }

  markSilent(offset, count) {
    const s = this.silent;
    if (s.length >= 2 && s[s.length - 2] + s[s.length - 1] === offset) s[s.length - 1] += count;
    else s.push(offset, count);
  }

  flush() {
    if (this.batchFrames === 0) return;
    this.port.postMessage({
      type: "played",
      frames: this.batchFrames,
      silent: this.silent,
      left: this.echo ? this.echoLeft.slice(0, this.batchFrames) : null,
      right: this.echo ? this.echoRight.slice(0, this.batchFrames) : null,
    });
    this.batchFrames = 0;
    this.silent = [];
    this.echo = this.nextEcho;
  }
}

registerProcessor(${JSON.stringify(processorName)}, KaldroPlaybackProcessor);
`;
