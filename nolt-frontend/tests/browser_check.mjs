// Loads the dashboard in headless Chromium (Debian's, driven by playwright-core) and checks what
// a person would see: the websocket opens, the ListProjects answer is listed, and version pushes
// arrive.
//
//   node browser_check.mjs URL --projects a,b,c [--pushes N] [--screenshot FILE]
//   node browser_check.mjs URL --projects-status any ...
//
// --projects-status any accepts whatever status ListProjects answers (and any list), for a server
// whose ListProjects is not built yet; the default, 0, wants the listed projects exactly.
// NOLT_NODE_MODULES names the node_modules folder that holds playwright-core; CHROMIUM the
// browser (default /usr/bin/chromium), which Playwright starts with a new empty profile.
// Exits 0 when everything was seen, 1 otherwise.
import { createRequire } from "node:module";
import { join } from "node:path";
import { parseArgs } from "node:util";

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    projects: { type: "string", default: "" },
    "projects-status": { type: "string", default: "0" },
    pushes: { type: "string", default: "0" },
    screenshot: { type: "string" },
  },
});
const url = positionals[0];
if (!url) {
  console.error("usage: browser_check.mjs URL (--projects a,b | --projects-status any) " +
                "[--pushes N] [--screenshot FILE]");
  process.exit(2);
}
const modules = process.env.NOLT_NODE_MODULES;
const require = createRequire(modules ? join(modules, "noop.js") : import.meta.url);
const { chromium } = require("playwright-core");

const expectedProjects = values.projects === "" ? [] : values.projects.split(",");
const expectedPushes = Number(values.pushes);
const timeout = 30000;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

let failed = false;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failed = true;
}

try {
  const page = await browser.newPage();
  page.on("console", (msg) => console.log(`[page ${msg.type()}] ${msg.text()}`));
  page.on("pageerror", (err) => console.log(`[page error] ${err.message}`));
  const response = await page.goto(url, { timeout });
  check(response !== null && response.status() === 200, `page answered 200 (${response?.status()})`);

  await page.waitForSelector('#connection[data-state="open"]', { timeout });
  check(true, "websocket opened");

  await page.waitForSelector("#projects-status[data-status]", { timeout });
  const status = await page.getAttribute("#projects-status", "data-status");
  const shown = await page.$$eval("#projects li", (items) => items.map((li) => li.textContent));
  if (values["projects-status"] === "any") {
    check(/^[0-9]+$/.test(status ?? ""), `ListProjects answered status ${status}`);
  } else {
    check(status === values["projects-status"], `ListProjects answered status ${status}`);
    check(JSON.stringify(shown) === JSON.stringify(expectedProjects),
          `projects listed: ${JSON.stringify(shown)}, expected ${JSON.stringify(expectedProjects)}`);
  }

  if (expectedPushes > 0) {
    await page.waitForFunction(
      (n) => Number(document.getElementById("push-count")?.dataset.count) >= n,
      expectedPushes, { timeout });
    const count = await page.getAttribute("#push-count", "data-count");
    check(true, `${count} version pushes arrived`);
  }
  if (values.screenshot) await page.screenshot({ path: values.screenshot });
} catch (err) {
  check(false, String(err));
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
