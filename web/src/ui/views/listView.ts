import type { MonitorInstance } from "../../net/instances";
import { button, h } from "../dom";
import { texts } from "../texts";

// The first screen: the plug-ins the companion knows, and the page's own name.

export type InstanceList = { kind: "loading" } | { kind: "failed"; why: string } | { kind: "loaded"; instances: readonly MonitorInstance[] };

export interface ListActions {
  refresh(): void;
  choose(instance: MonitorInstance): void;
  rename(name: string): string; // the name as stored
}

export function listView(list: InstanceList, pageName: string, actions: ListActions): HTMLElement {
  const refresh = button("button", texts.instancesRefresh, actions.refresh);
  refresh.disabled = list.kind === "loading";
  const items = h("ul", "instances");
  if (list.kind === "loaded") {
    for (const instance of list.instances) {
      const choose = button("instance", "", () => actions.choose(instance));
      choose.append(h("span", "instance-name", instance.name), h("span", "instance-note", instance.serviceName === undefined ? texts.instanceNotAnnounced : ""));
      items.append(h("li", "", choose));
    }
  }
  const message =
    list.kind === "loading" ? texts.instancesLoading : list.kind === "failed" ? texts.instancesFailed(list.why) : list.instances.length === 0 ? texts.instancesEmpty : "";

  const name = h("input", "name-input");
  name.type = "text";
  name.value = pageName;
  name.maxLength = 64;
  name.autocomplete = "off";
  name.setAttribute("aria-label", texts.pageNameLabel);
  const save = () => {
    name.value = actions.rename(name.value);
  };
  name.addEventListener("change", save);
  const form = h("form", "name-row", name, button("button", texts.pageNameSave, save));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });

  return h(
    "section",
    "screen list-screen",
    h("div", "card", h("div", "card-head", h("h2", "card-title", texts.instancesTitle), refresh), message !== "" && h("p", list.kind === "failed" ? "line error" : "line muted", message), items),
    h("div", "card", h("h2", "card-title", texts.pageNameLabel), form, h("p", "line muted small", texts.pageNameHint)),
  );
}
