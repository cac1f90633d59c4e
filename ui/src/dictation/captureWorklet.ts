// The audio worklet of a dictation: posts a copy of the first channel of every input block to the
// page. It runs in the audio thread's own scope, so it declares the little of that scope it uses.

declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class SvSpeechCapture extends AudioWorkletProcessor {
  process(inputs: Float32Array[][]): boolean {
    const channel = inputs[0]?.[0];
    if (channel?.length) this.port.postMessage(channel.slice(0));
    return true;
  }
}

registerProcessor("sv-speech-capture", SvSpeechCapture);
