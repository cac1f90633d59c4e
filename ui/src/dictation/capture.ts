// Capture from the microphone: float blocks of the first channel, from an audio worklet, or from a
// script processor where worklets are missing or fail, resampled to 16 kHz samples. The worklet is
// a script of the page's own origin, since the page's policy runs no script made at run time.

import workletUrl from "./captureWorklet.ts?worker&url";
import { Resampler } from "./audio";

export interface Capture {
  /** Stops the tracks and releases the nodes and the audio context. */
  close(): Promise<void>;
}

/** Opens the microphone; `onSamples` receives 16 kHz samples as they come. Rejects as getUserMedia does. */
export type OpenCapture = (onSamples: (samples: Int16Array) => void) => Promise<Capture>;

/** Whether this page can capture at all: a secure context with media devices and audio contexts. */
export function canCapture(): boolean {
  return typeof window !== "undefined" && window.isSecureContext === true && !!navigator.mediaDevices?.getUserMedia && typeof AudioContext !== "undefined";
}

const SCRIPT_FRAMES = 4096;

async function workletNode(context: AudioContext, deliver: (block: Float32Array) => void): Promise<AudioWorkletNode> {
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, "sv-speech-capture", { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1 });
  node.port.onmessage = (event: MessageEvent<Float32Array>) => deliver(event.data);
  return node;
}

function scriptNode(context: AudioContext, deliver: (block: Float32Array) => void): AudioNode[] {
  const node = context.createScriptProcessor(SCRIPT_FRAMES, 1, 1);
  node.onaudioprocess = (event) => deliver(event.inputBuffer.getChannelData(0).slice(0));
  // A script processor only runs while connected to the output; the gain of 0 keeps it silent.
  const mute = context.createGain();
  mute.gain.value = 0;
  node.connect(mute);
  mute.connect(context.destination);
  return [node, mute];
}

export const openMicrophone: OpenCapture = async (onSamples) => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 } });
  const context = new AudioContext();
  try {
    if (context.state === "suspended") await context.resume();
    const resampler = new Resampler(context.sampleRate);
    const deliver = (block: Float32Array) => onSamples(resampler.push(block));
    const source = context.createMediaStreamSource(stream);
    let worklet: AudioWorkletNode | null = null;
    try {
      if (context.audioWorklet) worklet = await workletNode(context, deliver);
    } catch {
      worklet = null;
    }
    const nodes: AudioNode[] = worklet ? [worklet] : scriptNode(context, deliver);
    source.connect(nodes[0]);
    return {
      async close() {
        for (const track of stream.getTracks()) track.stop();
        source.disconnect();
        for (const node of nodes) node.disconnect();
        if (worklet) worklet.port.onmessage = null;
        await context.close().catch(() => undefined);
      },
    };
  } catch (error) {
    for (const track of stream.getTracks()) track.stop();
    await context.close().catch(() => undefined);
    throw error;
  }
};
