import type { ControlMessage } from "../control/controlMessage";

// The published state and settings of one control connection.

/** Seconds. */
export interface Timing {
  /** From "ready" until trusted. */
  pairingTimeout: number;
  /** Heartbeat ticks between pings. */
  pingInterval: number;
  /** Longest quiet once trusted. */
  silenceLimit: number;
  /** From "ready" until offers and proofs have been exchanged: both ends send them at once. */
  exchangeTimeout: number;
}

export const defaultTiming: Readonly<Timing> = { pairingTimeout: 120, pingInterval: 2, silenceLimit: 8, exchangeTimeout: 10 };

export type CloseReason =
  | { readonly kind: "protocolError"; readonly text: string }
  | { readonly kind: "network"; readonly text: string }
  | { readonly kind: "rejected" }
  | { readonly kind: "timedOut" }
  | { readonly kind: "peerClosed" }
  | { readonly kind: "silent" }
  | { readonly kind: "localNetworkDenied" }
  | { readonly kind: "cancelled" };

/** "protocolError(framing)", "network(WebSocket 1006)", "silent", … */
export function describeCloseReason(reason: CloseReason): string {
  return reason.kind === "protocolError" || reason.kind === "network" ? `${reason.kind}(${reason.text})` : reason.kind;
}

export type PeerStatus =
  | { readonly kind: "connecting" }
  | { readonly kind: "pairing" }
  | { readonly kind: "awaitingConfirmation"; readonly code: string }
  | { readonly kind: "connected"; readonly resumed: boolean }
  | { readonly kind: "closed"; readonly reason: CloseReason };

export function sameStatus(a: PeerStatus, b: PeerStatus): boolean {
  return describeStatus(a) === describeStatus(b);
}

/** "pairing", "awaitingConfirmation(123456)", "connected(resumed)", "closed(silent)", … */
export function describeStatus(status: PeerStatus): string {
  switch (status.kind) {
    case "awaitingConfirmation":
      return `awaitingConfirmation(${status.code})`;
    case "connected":
      return status.resumed ? "connected(resumed)" : "connected";
    case "closed":
      return `closed(${describeCloseReason(status.reason)})`;
    default:
      return status.kind;
  }
}

export interface PeerInfo {
  status: PeerStatus;
  peerDeviceID?: string;
  peerName?: string;
  peerPlatform?: string;
  keySaveFailed: boolean;
  roundTripMilliseconds?: number;
  /** The other end, recorded when trusted. */
  remote?: string;
  /** The security version both offers allowed (2 seals datagrams and records); absent until known. */
  securityVersion?: bigint;
}

export type PeerEvent = { readonly kind: "changed"; readonly info: PeerInfo } | { readonly kind: "message"; readonly message: ControlMessage };
