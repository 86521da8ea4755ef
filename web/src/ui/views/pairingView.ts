import { button, h } from "../dom";
import { groupCode } from "../format";
import type { Screen } from "../screenState";
import { texts } from "../texts";

// Connecting, and the code to compare: shown large, with the panel's words and its two buttons.

export function connectingView(instanceName: string, actions: { cancel(): void }): HTMLElement {
  return h(
    "section",
    "screen",
    h("div", "card center", h("p", "status-line", h("span", "dot dot-muted"), texts.connecting), h("p", "line muted", instanceName), button("button", texts.backToList, actions.cancel)),
  );
}

export function pairingView(screen: Extract<Screen, { kind: "pairing" }>, peerName: string, actions: { answer(same: boolean): void }): HTMLElement {
  const code = h("p", "code", groupCode(screen.code));
  code.setAttribute("aria-label", `${texts.codeLabel} ${screen.code}`);
  const answered = screen.answered;
  const buttons = answered
    ? h("p", "line muted", texts.codeAnsweredWaiting)
    : h("div", "button-row", button("button", texts.codeDifferent, () => actions.answer(false)), button("button filled", texts.codeSame, () => actions.answer(true)));
  return h(
    "section",
    "screen",
    h(
      "div",
      "card pairing",
      h("p", "status-line", h("span", "dot dot-yellow"), texts.pairingTitle),
      h("p", "line muted", texts.pairingAsks(peerName)),
      h("p", "code-label", texts.codeLabel),
      code,
      h("p", "line", texts.codeQuestion),
      screen.hostAccepted && !answered && h("p", "line warning small", texts.codeHostAccepted),
      buttons,
    ),
  );
}
