import type { ListeningActions } from "./listeningSnapshot";
import { playingSource, pairingScene, sceneInstances, scenePageName, sceneTime, type SceneName } from "./scenes";
import { ListeningView } from "./views/listeningView";
import { listView } from "./views/listView";
import { pairingView } from "./views/pairingView";

// Shows one fixed scene: no network, no audio, no timers; buttons do nothing.

const nothing = () => undefined;

const idleListening: ListeningActions = { tap: nothing, play: nothing, stop: nothing, toggleLoop: nothing, seek: nothing, setMode: nothing, disconnect: nothing };

export function showScene(root: HTMLElement, scene: SceneName): void {
  switch (scene) {
    case "list":
      root.replaceChildren(listView({ kind: "loaded", instances: sceneInstances }, scenePageName, { refresh: nothing, choose: nothing, rename: (name) => name }));
      break;
    case "pairing":
      if (pairingScene.kind === "pairing") root.replaceChildren(pairingView(pairingScene, "Studio", { answer: nothing }));
      break;
    case "playing": {
      const view = new ListeningView(playingSource, idleListening);
      root.replaceChildren(view.element);
      view.frame(sceneTime); // laid out now that it is in the document
      window.addEventListener("resize", () => view.frame(sceneTime));
      break;
    }
  }
  document.documentElement.dataset["scene"] = scene;
}
