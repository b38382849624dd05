// The request inspector in a real browser: the real relay, the real agent, a
// local origin that records what reaches it, and Chromium driven through
// DevTools (puppeteer-core). Everything listens on 127.0.0.1.
//
//   node inspector_test.mjs --relay PATH --agent PATH --artifacts DIR
//
// Exits 0 when every check passed, 1 on the first failure, 77 (skipped)
// when Chromium or node_modules are missing, unless BURROW_REQUIRE_BROWSER=1
// asks for a failure then. BURROW_CHROMIUM names another browser binary.
import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const STEP_MS = 10000; // the bound of every wait
const WHOLE_MS = 150000; // the bound of the whole run
const SKIP = 77;

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  return out;
}
const args = parseArgs(process.argv.slice(2));
const required = process.env.BURROW_REQUIRE_BROWSER === "1";

function skip(why) {
  if (required) {
    console.error("inspector browser test: " + why + " (BURROW_REQUIRE_BROWSER=1: failing)");
    process.exit(1);
  }
  console.log("inspector browser test skipped: " + why + " (run ./scripts/setup.sh)");
  process.exit(SKIP);
}

const chromium = process.env.BURROW_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromium)) skip("no Chromium at " + chromium);
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch (e) {
  skip("puppeteer-core is not installed in tests/browser/node_modules");
}
for (const name of ["relay", "agent", "artifacts"]) {
  if (!args[name]) {
    console.error("usage: node inspector_test.mjs --relay PATH --agent PATH --artifacts DIR");
    process.exit(2);
  }
}
mkdirSync(args.artifacts, { recursive: true });

// ---- bookkeeping: children, scratch folder, the overall bound ----

const children = [];
const relays = [];
const scratch = mkdtempSync(path.join(tmpdir(), "burrow-inspect-"));
let browser = null;

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  browser = null;
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  }
  const deadline = Date.now() + 5000;
  for (const child of children) {
    while (child.exitCode === null && child.signalCode === null && Date.now() < deadline) await sleep(50);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
  rmSync(scratch, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  console.error("inspector browser test: the whole run took over " + WHOLE_MS / 1000 + " s");
  await cleanUp();
  process.exit(1);
}, WHOLE_MS);

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class Failure extends Error {}
function check(condition, what) {
  if (!condition) throw new Failure(what);
}

// Polls `probe` until it returns a truthy value, for at most STEP_MS.
async function until(probe, what) {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) throw new Failure("timed out waiting for " + what);
    await sleep(50);
  }
}

// ---- processes ----

function start(binary, argv, env) {
  const child = spawn(binary, argv, {
    env: Object.assign({}, process.env, env || {}),
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  const take = (chunk) => {
    // Kept bounded: only the banner and the first lines matter.
    if (child.output.length < 65536) child.output += chunk.toString();
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  children.push(child);
  return child;
}

async function waitForLine(child, pattern, what) {
  return until(() => {
    if (child.exitCode !== null) throw new Failure(what + ": the process ended:\n" + child.output);
    return pattern.exec(child.output);
  }, what);
}

// Starts a relay on free loopback ports and reads them from its banner.
async function startRelay(extra, env) {
  const relay = start(args.relay, ["serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0",
    "--shutdown-grace", "1", ...extra], env);
  await waitForLine(relay, /^ {2}Tokens {4}: .*$/m, "the relay's banner");
  relay.port = Number(/^ {2}Listening : .*:(\d+) \(http\)$/m.exec(relay.output)[1]);
  relay.adminPort = Number(/^ {2}Admin {5}: http:\/\/127\.0\.0\.1:(\d+)\//m.exec(relay.output)[1]);
  relay.agentUrl = /^ {2}Agents {4}: (\S+)$/m.exec(relay.output)[1];
  const dev = /^ {2}Dev token : (\S+)$/m.exec(relay.output);
  relay.devToken = dev ? dev[1] : "";
  relays.push(relay);
  return relay;
}

async function startAgent(relay, originPort, subdomain, token) {
  const agent = start(args.agent, ["share", "-p", String(originPort), "-s", subdomain, "-t", token,
    "-r", relay.agentUrl]);
  await waitForLine(agent, /Tunnel is live!/, "the agent's tunnel");
  return agent;
}

function run(binary, argv, options) {
  return new Promise((resolve) => {
    execFile(binary, argv, Object.assign({ timeout: STEP_MS, maxBuffer: 1 << 20 }, options || {}),
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }));
  });
}

// The environment for curl: no proxy from the machine's settings.
const curlEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/_proxy$/i.test(k)));

// A request through the tunnel with curl; resolves to {status, body}.
async function curl(relay, subdomain, target, extra) {
  const host = subdomain + ".localhost";
  const result = await run("curl", ["-sS", "--noproxy", "*", "--max-time", "10",
    "--resolve", host + ":" + relay.port + ":127.0.0.1", "-w", "\n%{http_code}", ...(extra || []),
    "http://" + host + ":" + relay.port + target], { env: curlEnv });
  check(result.code === 0, "curl " + target + " failed: " + result.stderr);
  const cut = result.stdout.lastIndexOf("\n");
  return { status: Number(result.stdout.slice(cut + 1)), body: result.stdout.slice(0, cut) };
}

// ---- the origin: answers by path and records every request ----

const PNG_1x1 = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const XSS = '<script>window.__pwned = 1</script><img src="nothing.png" onerror="window.__pwned = 2">';

const received = [];
const origin = createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on("data", (chunk) => {
    size += chunk.length;
    if (size <= 1 << 20) chunks.push(chunk);
  });
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    received.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString("utf8"), raw: body });
    const url = new URL(req.url, "http://origin");
    if (url.pathname === "/api/items") {
      res.writeHead(req.method === "POST" ? 201 : 200, { "content-type": "application/json" });
      res.end(JSON.stringify({ items: [{ id: 1, name: "spade" }, { id: 2, name: "lantern" }], seen: body.length }));
    } else if (url.pathname === "/echo") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "x-note": XSS });
      res.end(body);
    } else if (url.pathname === "/pixel.png") {
      res.writeHead(200, { "content-type": "image/png" });
      res.end(PNG_1x1);
    } else if (url.pathname === "/bytes") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      res.end(Buffer.from(Array.from({ length: 40 }, (_, i) => i)));
    } else if (url.pathname === "/form") {
      res.writeHead(204);
      res.end();
    } else {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("no such page\n");
    }
  });
});

function receivedCount(pathname) {
  return received.filter((r) => r.url.split("?")[0] === pathname).length;
}

// ---- the page ----

async function rowTargets(page) {
  return page.$$eval("#rows > li:not([hidden])", (items) =>
    items.map((item) => item.querySelector(".method").textContent + " " + item.querySelector(".path").firstChild.textContent));
}

// Opens the row whose method and path are given (the newest such one).
async function openRow(page, method, target) {
  await page.evaluate((m, t) => {
    for (const item of document.querySelectorAll("#rows > li")) {
      if (item.querySelector(".method").textContent === m && item.querySelector(".path").firstChild.textContent === t) {
        item.querySelector("button").click();
        return;
      }
    }
    throw new Error("no row " + m + " " + t);
  }, method, target);
  await page.waitForFunction((m, t) => document.getElementById("detail-title").textContent === m + " " + t &&
    !document.getElementById("detail").hidden && document.querySelector("#response .body"), {}, method, target);
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);

async function testLivePage(page, relay) {
  const url = "http://127.0.0.1:" + relay.adminPort + "/inspect/insp/";
  const answer = await page.goto(url);
  check(answer.status() === 200, "the page on a --dev relay answered " + answer.status());
  check((await text(page, "#tunnel-name")) === "insp", "the header names the tunnel");
  await page.waitForSelector('#live[data-state="live"]');
  check(await page.$eval("#empty", (n) => !n.hidden), "an empty list says so");

  // Requests through the tunnel appear without a reload, newest first.
  const secret = "Bearer s3cret-" + Date.now();
  await curl(relay, "insp", "/api/items");
  await curl(relay, "insp", "/api/items", ["-H", "content-type: application/json", "-H", "authorization: " + secret,
    "--data-binary", JSON.stringify({ name: "O'Brien", tags: ["a b", "c"] })]);
  check((await curl(relay, "insp", "/missing")).status === 404, "the origin's 404 came through");
  await curl(relay, "insp", "/echo", ["-H", "content-type: text/html", "-H", "x-note: " + XSS, "--data-binary", XSS]);
  await curl(relay, "insp", "/pixel.png");
  await curl(relay, "insp", "/form", ["--data-binary", "name=Ada+Lovelace&note=%3Cb%3Ehi%3C%2Fb%3E"]);
  await curl(relay, "insp", "/bytes");
  const sent = ["GET /bytes", "POST /form", "GET /pixel.png", "POST /echo", "GET /missing", "POST /api/items",
    "GET /api/items"];
  await page.waitForFunction((n) => document.querySelectorAll("#rows > li").length >= n, {}, sent.length);
  check(JSON.stringify(await rowTargets(page)) === JSON.stringify(sent), "rows newest first: " + await rowTargets(page));
  check((await text(page, "#count")) === "7 requests", "the count says 7 requests");

  // Filters: method, status class, text in the path, and all of them off.
  await page.select("#filter-method", "POST");
  check(JSON.stringify(await rowTargets(page)) === JSON.stringify(["POST /form", "POST /echo", "POST /api/items"]),
    "method filter: " + await rowTargets(page));
  await page.select("#filter-method", "");
  await page.select("#filter-status", "4");
  check(JSON.stringify(await rowTargets(page)) === JSON.stringify(["GET /missing"]), "status filter: " + await rowTargets(page));
  await page.select("#filter-status", "");
  await page.type("#filter-path", "API/IT");
  check(JSON.stringify(await rowTargets(page)) === JSON.stringify(["POST /api/items", "GET /api/items"]),
    "path filter: " + await rowTargets(page));
  check((await text(page, "#count")) === "2 of 7 requests", "the count with a filter");
  await page.$eval("#filter-path", (input) => {
    input.value = "";
    input.dispatchEvent(new Event("input"));
  });
  check((await rowTargets(page)).length === 7, "all rows back without filters");

  // JSON pretty-printed.
  await openRow(page, "GET", "/api/items");
  const json = await text(page, "#response pre.json");
  check(json.startsWith('{\n  "items": [\n    {\n      "id": 1,'), "the JSON body is pretty-printed: " + json.slice(0, 60));

  // Captured markup is shown as text and runs nothing.
  await openRow(page, "POST", "/echo");
  check((await text(page, "#request pre.text")) === XSS, "the request body shows as text");
  check((await text(page, "#response pre.text")) === XSS, "the response body shows as text");
  const headerCells = await page.$$eval("#detail .heads td", (cells) => cells.map((c) => c.textContent));
  check(headerCells.filter((c) => c === XSS).length === 2, "the x-note header values show as text");
  check((await page.$$("#detail script, #detail img, #rows img")).length === 0, "no captured element made it into the page");
  await sleep(300); // time for an image error handler to have run
  check((await page.evaluate(() => window.__pwned)) === undefined, "no captured script ran");

  // Secret headers hidden until revealed.
  await openRow(page, "POST", "/api/items");
  const hiddenRow = await page.$$eval("#request .heads tr", (rows) =>
    rows.filter((r) => r.querySelector("th").textContent.toLowerCase() === "authorization")
      .map((r) => r.querySelector("td").textContent));
  check(hiddenRow.length === 1 && hiddenRow[0].startsWith("hidden"), "authorization shows as hidden: " + hiddenRow);
  check(!(await text(page, "#detail")).includes(secret), "the secret is nowhere on the page");
  check((await text(page, "#request pre.json")).includes('"name": "O\'Brien"'), "the request's JSON body");
  check((await text(page, "#detail-meta")).startsWith("201 Created"), "the detail gives the status");
  await page.click("#request .reveal");
  await page.waitForFunction((s) => document.getElementById("request").textContent.includes(s), {}, secret);

  // Copy as curl: the command, run by a shell, sends the same request.
  await page.click("#copy-curl");
  await page.waitForSelector("#curl-box:not([hidden])");
  const command = await page.$eval("#curl-text", (area) => area.value);
  check(command.startsWith("curl -X 'POST' 'http://insp.localhost:" + relay.port + "/api/items'"), "the curl command: " + command);
  const before = receivedCount("/api/items");
  const shell = await run("bash", ["-c", command.replace(/^curl /, "curl -sS --noproxy '*' --max-time 10 -o /dev/null ")],
    { env: curlEnv });
  check(shell.code === 0, "the copied command ran: " + shell.stderr);
  const copied = received[received.length - 1];
  check(receivedCount("/api/items") === before + 1 && copied.method === "POST" &&
    copied.headers.authorization === secret && JSON.parse(copied.body).name === "O'Brien",
    "the copied command sent the same request: " + JSON.stringify(copied));
  // The copy went through the tunnel too: wait for it so the rows below are known.
  await page.waitForFunction(() => document.querySelectorAll("#rows > li").length >= 8);

  // Replay: the origin gets the request again, and a marked row appears.
  await openRow(page, "POST", "/api/items");
  const beforeReplay = receivedCount("/api/items");
  await page.click("#replay");
  await until(() => receivedCount("/api/items") === beforeReplay + 1, "the replay at the origin");
  const replayed = received[received.length - 1];
  check(replayed.method === "POST" && replayed.headers.authorization === secret &&
    JSON.parse(replayed.body).name === "O'Brien", "the replay is the stored request: " + JSON.stringify(replayed));
  await page.waitForFunction(() => /^Replayed as #\d+: 201 Created\.$/.test(document.getElementById("message").textContent));
  await page.waitForFunction(() => {
    const first = document.querySelector("#rows > li");
    return first && first.querySelector(".tag.replay") && first.querySelector(".path").firstChild.textContent === "/api/items";
  });

  // Replay with changes: method, path, a header and the body, as edited.
  await page.click("#replay-edit");
  await page.waitForSelector("#edit:not([hidden])");
  check((await page.$eval("#edit-headers", (a) => a.value)).includes("authorization: " + secret), "the form holds the headers");
  await page.$eval("#edit-target", (input) => { input.value = "/api/items?changed=1"; });
  await page.$eval("#edit-method", (input) => { input.value = "PUT"; });
  await page.$eval("#edit-headers", (area) => { area.value += "\nX-Changed: yes"; });
  await page.$eval("#edit-body", (area) => { area.value = '{"changed":"it\'s new"}'; });
  const beforeEdit = received.length;
  await page.click("#edit-send");
  await until(() => received.length > beforeEdit, "the changed replay at the origin");
  const edited = received[received.length - 1];
  check(edited.method === "PUT" && edited.url === "/api/items?changed=1" && edited.headers["x-changed"] === "yes" &&
    edited.body === '{"changed":"it\'s new"}' && edited.headers["content-length"] === String(edited.body.length),
    "the changed replay arrived as edited: " + JSON.stringify(edited));
  await page.waitForSelector("#edit", { hidden: true });
  await page.waitForFunction(() => {
    const first = document.querySelector("#rows > li");
    return first && first.querySelector(".method").textContent === "PUT" && first.querySelector(".tag.replay");
  });

  // An image through a blob: URL, a form as a table of fields, bytes as hex.
  await openRow(page, "GET", "/pixel.png");
  await page.waitForFunction(() => {
    const image = document.querySelector("#response img.preview");
    return image && image.complete && image.naturalWidth === 1 && image.src.startsWith("blob:");
  });
  await openRow(page, "POST", "/form");
  const fields = await page.$$eval("#request .form-fields tbody tr", (rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent).join("=")));
  check(JSON.stringify(fields) === JSON.stringify(["name=Ada Lovelace", "note=<b>hi</b>"]), "form fields: " + fields);
  await openRow(page, "GET", "/bytes");
  check((await text(page, "#response pre.hex")).startsWith("00000000  00 01 02 03 04 05 06 07  08 09"), "the hex dump");

  // Copy as curl of a binary body: every byte value, NUL and quote included.
  const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => (i * 7) % 256));
  writeFileSync(path.join(scratch, "bytes.bin"), bytes);
  await curl(relay, "insp", "/bytes", ["-H", "content-type: application/octet-stream",
    "--data-binary", "@" + path.join(scratch, "bytes.bin")]);
  await page.waitForFunction(() => document.querySelector("#rows .method").textContent === "POST");
  await openRow(page, "POST", "/bytes");
  check((await text(page, "#request pre.hex")).startsWith("00000000  00 07 0e 15"), "the binary request as hex");
  await page.click("#copy-curl");
  await page.waitForFunction(() => document.getElementById("curl-text").value.startsWith("printf "));
  const binaryCommand = await page.$eval("#curl-text", (area) => area.value);
  const beforeBinary = receivedCount("/bytes");
  const binaryRun = await run("bash", ["-c", binaryCommand.replace(" | curl ", " | curl -sS --noproxy '*' --max-time 10 -o /dev/null ")],
    { env: curlEnv });
  check(binaryRun.code === 0, "the copied binary command ran: " + binaryRun.stderr);
  check(receivedCount("/bytes") === beforeBinary + 1 && received[received.length - 1].raw.equals(bytes),
    "the copied command sent the same bytes");

  await openRow(page, "POST", "/api/items");
  await page.screenshot({ path: path.join(args.artifacts, "inspector.png") });
}

async function addToken(tokens, user) {
  const added = await run(args.relay, ["token", "add", "--tokens", tokens, "--user", user, "--plan", "free"]);
  check(added.code === 0, "token add: " + added.stderr);
  // The token alone on the last line.
  return added.stdout.trim().split("\n").pop().trim();
}

async function stop(child) {
  child.kill("SIGINT");
  await until(() => child.exitCode !== null || child.signalCode !== null, "a child to stop");
}

async function testLogin(context) {
  const tokens = path.join(scratch, "tokens");
  const token = await addToken(tokens, "owner");
  const other = await addToken(tokens, "other");
  const relay = await startRelay(["--domain", "localhost", "--tokens", tokens]);
  check(relay.devToken === "", "the second relay is not a development one");
  const agent = await startAgent(relay, origin.address().port, "owned", token);
  await curl(relay, "owned", "/api/items?from=login");

  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const url = "http://127.0.0.1:" + relay.adminPort + "/inspect/owned/";
  let answer = await page.goto(url);
  check(answer.status() === 401, "without a session the page answers " + answer.status());
  check(await page.$("#rows") === null && await page.$("form input#token") !== null, "the login form, not the page");
  check(await page.$eval("#error", (n) => n.hidden), "no error line before an attempt");

  await page.type("#token", token + "x");
  [answer] = await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  check(answer.status() === 401, "a wrong token answers " + answer.status());
  check(await page.$eval("#error", (n) => !n.hidden && n.textContent.length > 0), "the error line after a wrong token");

  await page.type("#token", token);
  [answer] = await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  check(answer.status() === 200 && page.url() === url, "the right token opens the page: " + answer.status() + " " + page.url());
  await page.waitForSelector('#live[data-state="live"]');
  await page.waitForFunction(() => document.querySelector("#rows .path") &&
    document.querySelector("#rows .path").textContent === "/api/items?from=login");

  // The name passes to another token: the first owner's page empties and
  // is signed out, and never shows the new owner's traffic.
  await stop(agent);
  // The relay lets the name go once it has seen the tunnel close.
  await until(async () => {
    const before = receivedCount("/gone");
    return (await curl(relay, "owned", "/gone")).status === 404 && receivedCount("/gone") === before;
  }, "the relay to let the name go");
  await startAgent(relay, origin.address().port, "owned", other);
  await curl(relay, "owned", "/api/items?from=other");
  await page.waitForSelector('#live[data-state="ended"]');
  check((await page.$$("#rows > li")).length === 0, "the old owner's list is empty");
  check(!(await text(page, "body")).includes("from=other"), "the new owner's request is not shown");
  await page.close();
}

let failed = false;
try {
  await new Promise((resolve, reject) => {
    origin.once("error", reject);
    origin.listen(0, "127.0.0.1", resolve);
  });
  // The development token file goes to the scratch folder, not the user's.
  const relay = await startRelay(["--dev"], { TMPDIR: scratch });
  await startAgent(relay, origin.address().port, "insp", relay.devToken);

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: path.join(scratch, "profile"),
    args: [
      ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--no-proxy-server",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--no-first-run",
      "--no-default-browser-check",
    ],
    defaultViewport: { width: 1280, height: 800 },
    protocolTimeout: STEP_MS * 3,
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const problems = [];
  page.on("dialog", (dialog) => {
    problems.push("a dialog opened: " + dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    // A CSP refusal or a script error shows here; the browser's own try
    // for /favicon.ico (the admin listener has none) is no fault of the page.
    const where = (message.location() && message.location().url) || "";
    if (message.type() === "error" && !where.endsWith("/favicon.ico")) problems.push("console: " + message.text());
  });

  await testLivePage(page, relay);
  check(problems.length === 0, "the page reported: " + problems.join("; "));

  await testLogin(await browser.createBrowserContext());

  // Stopped while the page still holds its event stream, each relay ends
  // cleanly (a crash or a sanitizer report would end it otherwise).
  for (const relay of relays) {
    relay.kill("SIGTERM");
    await until(() => relay.exitCode !== null || relay.signalCode !== null, "the relay to stop");
    check(relay.exitCode === 0, "the relay stopped with " + (relay.signalCode || "status " + relay.exitCode));
  }
  console.log("inspector browser test: all checks passed");
} catch (error) {
  failed = true;
  console.error("inspector browser test FAILED: " + (error instanceof Failure ? error.message : error.stack));
  for (const child of children) console.error("---- " + path.basename(child.spawnfile) + " ----\n" + child.output.slice(-3000));
}
clearTimeout(watchdog);
origin.close();
await cleanUp();
process.exit(failed ? 1 : 0);
