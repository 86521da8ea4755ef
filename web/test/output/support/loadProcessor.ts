import type { FromProcessor, ToProcessor } from "../../../src/output/workletMessages";
import { processorName } from "../../../src/output/workletMessages";
import { workletProcessorSource } from "../../../src/output/workletProcessorSource";

export interface LoadedProcessor {
  process(outputs: Float32Array[][]): boolean;
  receive(message: ToProcessor): void;
  posted: FromProcessor[];
  onPost: ((message: FromProcessor) => void) | null;
}

// The worklet's own source text, run in a stand-in for the audio worklet's global scope.
export function loadProcessor(processorOptions: { ackFrames?: number; echo?: boolean }): LoadedProcessor {
  const posted: FromProcessor[] = [];
  const loaded: { onPost: ((message: FromProcessor) => void) | null } = { onPost: null };
  class AudioWorkletProcessor {
    port = {
      onmessage: null as ((event: { data: ToProcessor }) => void) | null,
      postMessage(message: FromProcessor) {
        posted.push(message);
        loaded.onPost?.(message);
      },
    };
  }
  type ProcessorClass = new (options: unknown) => AudioWorkletProcessor & { process(inputs: unknown, outputs: Float32Array[][]): boolean };
  const found: { name?: string; processor?: ProcessorClass } = {};
  const registerProcessor = (name: string, processor: ProcessorClass) => {
    found.name = name;
    found.processor = processor;
  };
  new Function("AudioWorkletProcessor", "registerProcessor", "sampleRate", workletProcessorSource)(AudioWorkletProcessor, registerProcessor, 48000);
  if (found.processor === undefined || found.name !== processorName) throw new Error("the worklet registered no processor");
  const instance = new found.processor({ processorOptions });
  return {
    process: (outputs) => instance.process([], outputs),
    receive: (message) => instance.port.onmessage?.({ data: message }),
    posted,
    get onPost() {
      return loaded.onPost;
    },
    set onPost(f) {
      loaded.onPost = f;
    },
  };
}
