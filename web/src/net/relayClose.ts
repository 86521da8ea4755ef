// Why the companion's relay WebSocket closed, as the screen can show it.

export type RelayCloseReason =
  | { readonly kind: "instanceGone" } // 4000: no such instance, or it went away
  | { readonly kind: "instanceClosed" } // 4001: the instance closed the control connection or refused it
  | { readonly kind: "limitBroken"; readonly text: string } // 4002: the page broke one of the relay's limits
  | { readonly kind: "tooManyPages" } // 1013: the companion serves no more pages
  | { readonly kind: "normal" } // 1000
  | { readonly kind: "badRelayMessage" } // the companion sent something the page cannot read; the page closed
  | { readonly kind: "closedByPage" }
  | { readonly kind: "lost"; readonly code: number; readonly text: string }; // anything else: 1006 when the link broke

export const relayCloseCodes = { normal: 1000, tryAgainLater: 1013, instanceGone: 4000, instanceClosed: 4001, limitBroken: 4002 } as const;

export function relayCloseReason(code: number, text: string): RelayCloseReason {
  switch (code) {
    case relayCloseCodes.instanceGone:
      return { kind: "instanceGone" };
    case relayCloseCodes.instanceClosed:
      return { kind: "instanceClosed" };
    case relayCloseCodes.limitBroken:
      return { kind: "limitBroken", text };
    case relayCloseCodes.tryAgainLater:
      return { kind: "tooManyPages" };
    case relayCloseCodes.normal:
      return { kind: "normal" };
    default:
      return { kind: "lost", code, text };
  }
}

/** One English sentence for the screen or a log. */
export function describeRelayClose(reason: RelayCloseReason): string {
  switch (reason.kind) {
    case "instanceGone":
      return "The plug-in instance is gone.";
    case "instanceClosed":
      return "The plug-in closed the connection.";
    case "limitBroken":
      return `The companion closed the connection: ${reason.text || "a limit was exceeded"}.`;
    case "tooManyPages":
      return "The companion is serving too many pages; try again later.";
    case "normal":
      return "The companion closed the connection.";
    case "badRelayMessage":
      return "The companion sent a message this page cannot read.";
    case "closedByPage":
      return "Disconnected.";
    case "lost":
      return `The connection to the companion was lost (${reason.code}${reason.text ? ": " + reason.text : ""}).`;
  }
}
