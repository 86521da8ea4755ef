import type { MonitorInstance } from "../net/instances";
import type { PeerStatus } from "../net/peerConnectionTypes";
import type { RelayCloseReason } from "../net/relayClose";
import { closeLine, refusalLine, type CloseLine, type PageRefusal } from "./closeLines";

// The screen's states and how events move it: list → connecting → pairing → listening →
// closed, and back to the list or to connecting again. A pure function of (state, event).
//
// Listening needs trust the page's user gave: either the plug-in proved the stored key
// (resumed), or the user said the codes match. The host's "accepted" alone leaves the screen
// on the code, waiting for the user's own answer.

export type Screen =
  | { readonly kind: "list" }
  | { readonly kind: "connecting"; readonly instance: MonitorInstance }
  | {
      readonly kind: "pairing";
      readonly instance: MonitorInstance;
      readonly code: string;
      readonly answered: boolean; // the page's user said the codes match
      readonly hostAccepted: boolean; // the plug-in's user did
    }
  | { readonly kind: "listening"; readonly instance: MonitorInstance; readonly resumed: boolean }
  | { readonly kind: "closed"; readonly instance: MonitorInstance; readonly close: CloseLine; readonly canRepair: boolean };

export type ScreenEvent =
  | { readonly kind: "chose"; readonly instance: MonitorInstance }
  | { readonly kind: "status"; readonly status: PeerStatus; readonly relay?: RelayCloseReason }
  | { readonly kind: "codeAnswered"; readonly same: boolean }
  | { readonly kind: "refused"; readonly refusal: PageRefusal; readonly peerDeviceID?: string }
  | { readonly kind: "back" };

export const initialScreen: Screen = { kind: "list" };

export function nextScreen(screen: Screen, event: ScreenEvent): Screen {
  switch (event.kind) {
    case "chose":
      return { kind: "connecting", instance: event.instance };
    case "back":
      return initialScreen;
    case "refused":
      if (screen.kind === "list" || screen.kind === "closed") return screen;
      return { kind: "closed", instance: screen.instance, close: refusalLine(event.refusal, event.peerDeviceID), canRepair: event.refusal === "notThePlugIn" };
    case "codeAnswered":
      if (screen.kind !== "pairing") return screen;
      if (!event.same) return nextScreen(screen, { kind: "refused", refusal: "codesDiffer" });
      return screen.hostAccepted ? { kind: "listening", instance: screen.instance, resumed: false } : { ...screen, answered: true };
    case "status":
      return afterStatus(screen, event.status, event.relay);
  }
}

function afterStatus(screen: Screen, status: PeerStatus, relay: RelayCloseReason | undefined): Screen {
  // The list and a closed screen are final for the connection that reports.
  if (screen.kind === "list" || screen.kind === "closed") return screen;
  const instance = screen.instance;
  switch (status.kind) {
    case "connecting":
    case "pairing":
      return screen;
    case "awaitingConfirmation":
      if (screen.kind === "pairing" && screen.code === status.code) return screen;
      return { kind: "pairing", instance, code: status.code, answered: false, hostAccepted: false };
    case "connected":
      if (status.resumed) return screen.kind === "listening" ? screen : { kind: "listening", instance, resumed: true };
      if (screen.kind === "listening") return screen;
      if (screen.kind === "pairing") return screen.answered ? { kind: "listening", instance, resumed: false } : { ...screen, hostAccepted: true };
      // A new pairing is always shown as a code first; without one nobody could have compared it.
      return { kind: "closed", instance, close: refusalLine("codesDiffer"), canRepair: false };
    case "closed":
      return { kind: "closed", instance, close: closeLine(status.reason, relay, screen.kind === "pairing"), canRepair: false };
  }
}

/** Whether the page's user has given the trust that lets audio play and a key be kept. */
export function userTrusts(screen: Screen): boolean {
  return screen.kind === "listening" || (screen.kind === "pairing" && screen.answered);
}
