// The first dashboard: lists the projects over the websocket channel and shows the version
// pushes as they arrive; a push that names projects, or asks for a resync, refreshes the list.
// While the tab is hidden the connection is quiet.

import "./style.css";
import { CallError, Channel } from "./channel";
import { readRuntimeConfig, websocketUrl } from "./config";
import { decodeListProjectsResponse, type RunVersionsEvent } from "./proto";

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K, attrs: Record<string, string> = {}, text = "",
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, value);
  el.textContent = text;
  return el;
}

const root = document.getElementById("main")!;
const connection = element("span", { id: "connection", "data-state": "connecting" }, "connecting");
const projects = element("ul", { id: "projects" });
const projectsStatus = element("p", { id: "projects-status" }, "loading");
const pushCount = element("p", { id: "push-count", "data-count": "0" }, "no version push yet");
const lastPush = element("pre", { id: "last-push" });

function section(title: string, ...children: HTMLElement[]): HTMLElement {
  const s = element("section");
  s.append(element("h2", {}, title), ...children);
  return s;
}

const header = element("header");
header.append(element("h1", {}, "nolt"), connection);
root.append(header, section("Projects", projectsStatus, projects),
            section("Version pushes", pushCount, lastPush));

function setConnection(state: string, text: string): void {
  connection.dataset.state = state;
  connection.textContent = text;
}

async function refreshProjects(channel: Channel): Promise<void> {
  try {
    const answer = decodeListProjectsResponse(await channel.call("/nolt.Nolt/ListProjects"));
    projects.replaceChildren(...answer.projectIds.map((id) => element("li", {}, id)));
    projectsStatus.dataset.status = "0";
    projectsStatus.textContent =
      answer.projectIds.length === 0 ? "no projects yet" : `${answer.projectIds.length} projects`;
  } catch (err) {
    projects.replaceChildren();
    const code = err instanceof CallError ? err.code : -1;
    projectsStatus.dataset.status = String(code);
    projectsStatus.textContent =
      err instanceof CallError ? `status ${err.code}: ${err.message}` : String(err);
  }
}

function describePush(event: RunVersionsEvent): string {
  const lines: string[] = [];
  if (event.resync) lines.push("resync");
  if (event.globalVersion !== 0n) lines.push(`global version ${event.globalVersion}`);
  for (const [id, v] of event.projectVersions) lines.push(`project ${id} at version ${v}`);
  for (const [id, v] of event.runVersions) lines.push(`run ${id} at version ${v}`);
  for (const id of event.metricsChangedRuns) lines.push(`metrics of run ${id} changed`);
  return lines.join("\n");
}

let pushes = 0;

async function start(): Promise<void> {
  let config;
  try {
    config = readRuntimeConfig(document);
  } catch (err) {
    setConnection("failed", String(err));
    return;
  }
  const channel = new Channel(websocketUrl(location, config.websocket_path));
  channel.onClose = () => setConnection("closed", "disconnected; reload to reconnect");
  channel.onPush = (event) => {
    pushes += 1;
    pushCount.dataset.count = String(pushes);
    pushCount.textContent = `${pushes} version pushes received`;
    lastPush.textContent = describePush(event);
    if (event.resync || event.projectVersions.size > 0) void refreshProjects(channel);
  };
  try {
    await channel.opened();
  } catch {
    setConnection("failed", "could not open the websocket");
    return;
  }
  setConnection("open", "connected");
  // A hidden tab asks for silence; the push after it comes back says resync, which refreshes.
  document.addEventListener("visibilitychange", () => channel.setQuiet(document.hidden));
  await refreshProjects(channel);
}

void start();
