import { PageApp } from "./ui/pageApp";
import { sceneFromQuery } from "./ui/scenes";
import { showScene } from "./ui/sceneView";

// The listening page: a fixed scene when the address asks for one, else the live page.
const root = document.getElementById("app");
if (root !== null) {
  const scene = sceneFromQuery(window.location.search);
  if (scene !== undefined) showScene(root, scene);
  else PageApp.start(root);
}
