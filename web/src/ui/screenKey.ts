import type { Screen } from "./screenState";
import type { InstanceList } from "./views/listView";

// What decides the mounted view: a new key rebuilds it, an equal key keeps it (the listening
// view refreshes itself every frame, and the list keeps the name being typed).
export function screenKey(screen: Screen, list: InstanceList, peerName: string | undefined): string {
  switch (screen.kind) {
    case "list":
      return `list:${list.kind}:${list.kind === "loaded" ? list.instances.map((i) => `${i.instanceID}=${i.name}/${i.serviceName ?? ""}`).join(",") : list.kind === "failed" ? list.why : ""}`;
    case "connecting":
      return `connecting:${screen.instance.instanceID}`;
    case "pairing":
      return `pairing:${screen.instance.instanceID}:${screen.code}:${screen.answered}:${screen.hostAccepted}:${peerName ?? ""}`;
    case "listening":
      return `listening:${screen.instance.instanceID}`;
    case "closed":
      return `closed:${screen.instance.instanceID}:${screen.close.line}:${screen.close.detail}`;
  }
}
