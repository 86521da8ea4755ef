import { utf8Length } from "../control/characters";
import { failure, success, type Result } from "../common/result";

// The plug-in instances the companion can relay to, from GET /instances on the page's origin:
// {"instances":[{"instanceID", "serviceName" (absent until registered), "deviceID", "name",
// "version"}]}. Unknown keys are ignored; a malformed entry is left out.

export interface MonitorInstance {
  instanceID: string;
  serviceName?: string;
  deviceID: string;
  name: string;
  version: number;
}

// The registry's rule for instance IDs: they also end up in the relay's URL.
function isSafeName(text: string): boolean {
  return /^[A-Za-z0-9-]{1,64}$/.test(text);
}

function instanceFrom(entry: unknown): MonitorInstance | undefined {
  if (typeof entry !== "object" || entry === null || Array.isArray(entry)) return undefined;
  const { instanceID, serviceName, deviceID, name, version } = entry as Record<string, unknown>;
  if (typeof instanceID !== "string" || !isSafeName(instanceID)) return undefined;
  // A device ID that a pairing offer could not carry cannot be the plug-in's.
  if (typeof deviceID !== "string" || deviceID === "" || utf8Length(deviceID) > 128) return undefined;
  if (typeof name !== "string" || typeof version !== "number" || !Number.isInteger(version)) return undefined;
  if (serviceName !== undefined && serviceName !== null && typeof serviceName !== "string") return undefined;
  const instance: MonitorInstance = { instanceID, deviceID, name, version };
  if (typeof serviceName === "string") instance.serviceName = serviceName;
  return instance;
}

/** The valid entries of a parsed answer, or undefined when its shape is wrong. */
export function instancesFrom(answer: unknown): MonitorInstance[] | undefined {
  if (typeof answer !== "object" || answer === null) return undefined;
  const list = (answer as Record<string, unknown>).instances;
  if (!Array.isArray(list)) return undefined;
  return list.map(instanceFrom).filter((instance): instance is MonitorInstance => instance !== undefined);
}

export async function fetchInstances(fetcher: typeof fetch = fetch, url = "/instances"): Promise<Result<MonitorInstance[], string>> {
  let answer: unknown;
  try {
    const response = await fetcher(url, { cache: "no-store" });
    if (!response.ok) return failure(`the companion answered ${response.status}`);
    answer = await response.json();
  } catch {
    return failure("the companion did not answer");
  }
  const instances = instancesFrom(answer);
  return instances === undefined ? failure("the companion's answer is not an instance list") : success(instances);
}
