import { button, h } from "../dom";
import type { Screen } from "../screenState";
import { texts } from "../texts";

// A closed connection: why, in one line (and the library's words under it), and the ways on.

export function closedView(screen: Extract<Screen, { kind: "closed" }>, actions: { retry(): void; repair(): void; back(): void }): HTMLElement {
  return h(
    "section",
    "screen",
    h(
      "div",
      "card",
      h("p", "status-line", h("span", "dot dot-red"), screen.instance.name),
      h("p", "line error", screen.close.line),
      h("p", "line muted small detail", screen.close.detail),
      h(
        "div",
        "button-row",
        button("button", texts.backToList, actions.back),
        screen.canRepair ? button("button filled", texts.repair, actions.repair) : button("button filled", texts.retry, actions.retry),
      ),
    ),
  );
}
