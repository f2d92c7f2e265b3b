// The runtime configuration the server writes into the page before it leaves the server.

export interface RuntimeConfig {
  websocket_path: string;
  cdn_origin: string;
}

export function readRuntimeConfig(doc: Document): RuntimeConfig {
  const element = doc.getElementById("nolt-runtime-config");
  if (element === null) throw new Error("the page carries no runtime configuration");
  const parsed: unknown = JSON.parse(element.textContent ?? "");
  if (
    typeof parsed !== "object" || parsed === null ||
    typeof (parsed as RuntimeConfig).websocket_path !== "string" ||
    typeof (parsed as RuntimeConfig).cdn_origin !== "string"
  ) {
    throw new Error("the runtime configuration lacks websocket_path or cdn_origin");
  }
  return parsed as RuntimeConfig;
}

export function websocketUrl(loc: Location, path: string): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}${path}`;
}
