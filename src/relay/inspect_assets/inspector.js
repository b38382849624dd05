// The request inspector's page: the live list from the event stream, the
// detail of one exchange, copy as curl and the two replays.
//
// Everything captured is someone else's input: it reaches the page as JSON
// and goes into the document through textContent and text nodes only, and
// images through blob: URLs, so none of it is ever read as markup.
"use strict";

(function () {
  const HEX_DUMP_BYTES = 64 * 1024;
  const SESSION_POLL_MS = 10000;
  const MAX_ROWS_FALLBACK = 200;

  const $ = (id) => document.getElementById(id);

  const state = {
    subdomain: "",
    csrf: "",
    tunnelLive: false,
    streamOpen: false,
    sessionEnded: false,
    maxRows: MAX_ROWS_FALLBACK,
    bodyLimit: 0,
    rows: new Map(), // id -> { summary, element }
    selected: 0,
    detail: null, // the detail JSON shown, as fetched
    revealed: false,
    blobUrls: [],
    events: null,
  };

  // ---- small helpers ----

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function formatBytes(n) {
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + " KiB";
    return (n / (1024 * 1024)).toFixed(1) + " MiB";
  }

  function formatDuration(ms) {
    if (ms < 1) return ms.toFixed(2) + " ms";
    if (ms < 1000) return Math.round(ms) + " ms";
    return (ms / 1000).toFixed(2) + " s";
  }

  function formatClock(unixMillis) {
    const d = new Date(unixMillis);
    const two = (v) => String(v).padStart(2, "0");
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  const REASONS = {
    200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 206: "Partial Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other", 304: "Not Modified",
    307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 409: "Conflict", 413: "Content Too Large", 422: "Unprocessable Content",
    429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
  };

  function statusText(status) {
    if (!status) return "no answer";
    return REASONS[status] ? status + " " + REASONS[status] : String(status);
  }

  function statusClass(status) {
    return status >= 100 && status < 600 ? "s" + Math.floor(status / 100) : "s0";
  }

  function base64ToBytes(text) {
    const binary = atob(text || "");
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function bytesToBase64(bytes) {
    let binary = "";
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  }

  // The bytes as UTF-8 text, or null when they are not valid UTF-8. A body
  // cut in the middle of a character still counts as text.
  function decodeText(bytes, cut) {
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(bytes, { stream: cut });
    } catch (e) {
      return null;
    }
  }

  // Text that a person would read: no control characters but tab, CR, LF.
  function looksLikeText(text) {
    return text !== null && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text);
  }

  function mediaType(contentType) {
    return (contentType || "").split(";")[0].trim().toLowerCase();
  }

  function shellQuote(text) {
    return "'" + String(text).replace(/'/g, "'\\''") + "'";
  }

  async function fetchJson(path, options) {
    const response = await fetch(path, Object.assign({ credentials: "same-origin", cache: "no-store" }, options));
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    return { status: response.status, ok: response.ok, body: body };
  }

  function errorText(result) {
    return result.body && typeof result.body.error === "string" ? result.body.error : "";
  }

  // ---- the header: tunnel name and live state ----

  function showLiveState() {
    const live = $("live");
    let stateName;
    let text;
    if (state.sessionEnded) {
      stateName = "ended";
      text = "signed out: reload the page to sign in again";
    } else if (!state.streamOpen) {
      stateName = "offline";
      text = "offline: reconnecting…";
    } else if (!state.tunnelLive) {
      stateName = "idle";
      text = "tunnel offline: no agent connected";
    } else {
      stateName = "live";
      text = "live";
    }
    live.dataset.state = stateName;
    live.textContent = text;
  }

  function endSession() {
    state.sessionEnded = true;
    if (state.events) state.events.close();
    showLiveState();
  }

  async function loadSession() {
    let result;
    try {
      result = await fetchJson("session");
    } catch (e) {
      state.tunnelLive = false;
      showLiveState();
      return false;
    }
    if (result.status === 401) {
      endSession();
      return false;
    }
    if (!result.ok || !result.body) return false;
    const session = result.body;
    state.csrf = String(session.csrf || "");
    state.tunnelLive = !!session.live;
    if (session.limits) {
      if (session.limits.entries > 0) state.maxRows = session.limits.entries;
      if (session.limits.bodyBytes > 0) state.bodyLimit = session.limits.bodyBytes;
    }
    if (session.subdomain) {
      state.subdomain = String(session.subdomain);
      $("tunnel-name").textContent = state.subdomain;
    }
    showLiveState();
    return true;
  }

  // ---- the list ----

  function matchesFilter(summary) {
    const method = $("filter-method").value;
    const statusClassWanted = $("filter-status").value;
    const path = $("filter-path").value.trim().toLowerCase();
    if (method && summary.method !== method) return false;
    if (statusClassWanted && String(Math.floor(summary.status / 100)) !== statusClassWanted) return false;
    if (path && !String(summary.target).toLowerCase().includes(path)) return false;
    return true;
  }

  function applyFilter() {
    let shown = 0;
    for (const row of state.rows.values()) {
      const visible = matchesFilter(row.summary);
      row.element.hidden = !visible;
      if (visible) shown++;
    }
    const total = state.rows.size;
    $("count").textContent = total === 0 ? "" : shown === total ? total + " requests" : shown + " of " + total + " requests";
    $("empty").hidden = total !== 0;
  }

  function makeRow(summary) {
    const item = el("li", "row-item");
    item.dataset.id = String(summary.id);
    const button = el("button", "row " + statusClass(summary.status));
    button.type = "button";
    button.dataset.id = String(summary.id);
    button.setAttribute("aria-pressed", "false");

    button.appendChild(el("span", "method", summary.method));
    const path = el("span", "path");
    path.appendChild(el("span", "path-text", summary.target));
    if (summary.replayOf !== null && summary.replayOf !== undefined) {
      const mark = el("span", "tag replay", "replay");
      mark.title = "replay of #" + summary.replayOf;
      path.appendChild(mark);
    }
    button.appendChild(path);
    button.appendChild(el("span", "status", summary.status ? String(summary.status) : "—"));
    button.appendChild(el("span", "duration", formatDuration(summary.durationMs)));
    button.appendChild(el("span", "size", formatBytes(summary.responseBytes)));
    const at = el("time", "at", formatClock(summary.time));
    at.dateTime = new Date(summary.time).toISOString();
    button.appendChild(at);
    button.addEventListener("click", () => select(summary.id));
    item.appendChild(button);
    return item;
  }

  function addSummary(summary) {
    if (typeof summary.id !== "number" || state.rows.has(summary.id)) return;
    const element = makeRow(summary);
    element.hidden = !matchesFilter(summary);
    // Newest first: before the first row with a smaller id.
    const list = $("rows");
    let before = null;
    for (const child of list.children) {
      if (Number(child.dataset.id) < summary.id) {
        before = child;
        break;
      }
    }
    list.insertBefore(element, before);
    state.rows.set(summary.id, { summary: summary, element: element });
    if (summary.id === state.selected) markSelected();
    // The relay keeps no more than this; neither does the page.
    while (state.rows.size > state.maxRows && list.lastElementChild) {
      const last = list.lastElementChild;
      state.rows.delete(Number(last.dataset.id));
      last.remove();
    }
    applyFilter();
  }

  function clearRows() {
    state.rows.clear();
    $("rows").replaceChildren();
    applyFilter();
  }

  function markSelected() {
    for (const [id, row] of state.rows) {
      const button = row.element.firstElementChild;
      const on = id === state.selected;
      button.setAttribute("aria-pressed", on ? "true" : "false");
      row.element.classList.toggle("selected", on);
    }
  }

  function openEvents() {
    const events = new EventSource("events");
    state.events = events;
    events.addEventListener("open", () => {
      state.streamOpen = true;
      loadSession();
      showLiveState();
    });
    events.addEventListener("exchange", (event) => {
      let summary;
      try {
        summary = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      addSummary(summary);
      // A new exchange means a tunnel answered (or was asked): look again.
      if (!state.tunnelLive) loadSession();
    });
    // The ring was emptied for another owner: what the page shows is gone.
    events.addEventListener("reset", () => {
      clearRows();
      closeDetail();
    });
    events.addEventListener("error", () => {
      state.streamOpen = false;
      showLiveState();
      // A stream the relay refused (signed out, too many streams) is not
      // retried by the browser; find out why and try again while signed in.
      if (events.readyState === EventSource.CLOSED) {
        loadSession().then((signedIn) => {
          if (signedIn && !state.sessionEnded) setTimeout(openEvents, 3000);
        });
      }
    });
  }

  // ---- the detail ----

  function showMessage(text, kind) {
    const message = $("message");
    message.textContent = text;
    message.dataset.kind = kind || "info";
    message.hidden = !text;
  }

  function revokeBlobs() {
    for (const url of state.blobUrls) URL.revokeObjectURL(url);
    state.blobUrls = [];
  }

  function closeDetail() {
    state.selected = 0;
    state.detail = null;
    revokeBlobs();
    $("detail").hidden = true;
    markSelected();
  }

  async function select(id) {
    state.selected = id;
    state.revealed = false;
    markSelected();
    $("edit").hidden = true;
    $("curl-box").hidden = true;
    showMessage("");
    await loadDetail(false);
  }

  function detailError(result) {
    if (result.status === 404) return "This request is no longer kept: newer ones took its place.";
    if (result.status === 401) {
      endSession();
      return "Your session ended: reload the page to sign in again.";
    }
    return "The relay answered " + result.status + (errorText(result) ? ": " + errorText(result) : "") + ".";
  }

  async function fetchDetail(id, reveal) {
    return fetchJson("exchanges/" + id + (reveal ? "?reveal=1" : ""));
  }

  async function loadDetail(reveal) {
    const id = state.selected;
    let result;
    try {
      result = await fetchDetail(id, reveal);
    } catch (e) {
      showMessage("The relay could not be reached.", "error");
      return;
    }
    if (id !== state.selected) return; // another row was chosen meanwhile
    $("detail").hidden = false;
    if (!result.ok || !result.body) {
      state.detail = null;
      revokeBlobs();
      $("detail-title").textContent = "Request #" + id;
      $("detail-meta").textContent = "";
      $("request").replaceChildren();
      $("response").replaceChildren();
      setActionsEnabled(false);
      showMessage(detailError(result), "error");
      return;
    }
    state.detail = result.body;
    state.revealed = reveal;
    renderDetail(result.body);
  }

  function setActionsEnabled(on, replayable) {
    $("copy-curl").disabled = !on;
    $("replay-edit").disabled = !on;
    $("replay").disabled = !on || !replayable;
    $("replay").title = on && !replayable ? "The stored body was cut: use Replay with changes and give the body" : "";
  }

  function renderDetail(detail) {
    revokeBlobs();
    $("detail-title").textContent = detail.method + " " + detail.target;
    const meta = [statusText(detail.status), formatDuration(detail.durationMs), "from " + detail.client,
      new Date(detail.time).toLocaleString(), "#" + detail.id];
    if (detail.replayOf !== null && detail.replayOf !== undefined) meta.push("replay of #" + detail.replayOf);
    $("detail-meta").textContent = meta.join(" · ");
    setActionsEnabled(true, detail.replayable !== false);
    $("request").replaceChildren(renderMessage(detail.request, "request"));
    $("response").replaceChildren(renderMessage(detail.response, "response"));
  }

  function renderMessage(message, side) {
    const box = document.createDocumentFragment();
    box.appendChild(el("h4", null, "Headers"));
    box.appendChild(renderHeaders(message.headers || []));
    if (message.headersCut) box.appendChild(el("p", "note", "More header fields came than are kept; the rest were left out."));
    const bodyTitle = el("h4", null, "Body");
    if (message.contentType) bodyTitle.appendChild(el("span", "subtle", " " + message.contentType));
    box.appendChild(bodyTitle);
    box.appendChild(renderBody(message, side));
    return box;
  }

  function renderHeaders(headers) {
    if (headers.length === 0) return el("p", "subtle", "none");
    const table = el("table", "heads");
    const body = el("tbody");
    for (const header of headers) {
      const row = el("tr");
      row.appendChild(el("th", null, header.name));
      const cell = el("td");
      if (header.hidden) {
        cell.appendChild(el("span", "hidden-value", "hidden"));
        const reveal = el("button", "reveal", "Reveal");
        reveal.type = "button";
        reveal.setAttribute("aria-label", "Reveal " + header.name);
        reveal.addEventListener("click", () => loadDetail(true));
        cell.appendChild(reveal);
      } else {
        cell.textContent = header.value;
      }
      row.appendChild(cell);
      body.appendChild(row);
    }
    table.appendChild(body);
    return table;
  }

  function renderBody(message) {
    const box = el("div", "body");
    const bytes = base64ToBytes(message.body);
    const size = message.bodySize || 0;
    if (size === 0) {
      box.appendChild(el("p", "subtle", "no body"));
      return box;
    }
    if (message.bodyCut) {
      box.appendChild(el("p", "note cut", "Cut at " + bytes.length.toLocaleString("en") + " of " +
        size.toLocaleString("en") + " bytes: the relay keeps no more of a body."));
    }
    const type = mediaType(message.contentType);
    const text = decodeText(bytes, message.bodyCut);

    if (/^image\/(png|jpeg|gif|webp)$/.test(type)) {
      const url = URL.createObjectURL(new Blob([bytes], { type: type }));
      state.blobUrls.push(url);
      const image = el("img", "preview");
      image.alt = "the " + type + " body";
      image.src = url;
      box.appendChild(image);
      return box;
    }
    if (text !== null && (type === "application/json" || type.endsWith("+json"))) {
      try {
        box.appendChild(el("pre", "text json", JSON.stringify(JSON.parse(text), null, 2)));
        return box;
      } catch (e) {
        // Not valid JSON (or cut): shown as it is below.
      }
    }
    if (text !== null && type === "application/x-www-form-urlencoded") {
      box.appendChild(renderForm(text));
      return box;
    }
    if (looksLikeText(text)) {
      box.appendChild(el("pre", "text", text));
      return box;
    }
    box.appendChild(renderHex(bytes));
    return box;
  }

  function renderForm(text) {
    const params = new URLSearchParams(text);
    const table = el("table", "form-fields");
    const head = el("thead");
    const headRow = el("tr");
    headRow.appendChild(el("th", null, "Field"));
    headRow.appendChild(el("th", null, "Value"));
    head.appendChild(headRow);
    table.appendChild(head);
    const body = el("tbody");
    for (const [name, value] of params) {
      const row = el("tr");
      row.appendChild(el("td", null, name));
      row.appendChild(el("td", null, value));
      body.appendChild(row);
    }
    table.appendChild(body);
    return table;
  }

  function renderHex(bytes) {
    const box = document.createDocumentFragment();
    const shown = Math.min(bytes.length, HEX_DUMP_BYTES);
    const lines = [];
    for (let offset = 0; offset < shown; offset += 16) {
      const end = Math.min(offset + 16, shown);
      let hex = "";
      let ascii = "";
      for (let i = offset; i < offset + 16; i++) {
        if (i < end) {
          hex += bytes[i].toString(16).padStart(2, "0") + (i === offset + 7 ? "  " : " ");
          ascii += bytes[i] >= 0x20 && bytes[i] < 0x7f ? String.fromCharCode(bytes[i]) : ".";
        } else {
          hex += i === offset + 7 ? "    " : "   ";
        }
      }
      lines.push(offset.toString(16).padStart(8, "0") + "  " + hex + " |" + ascii + "|");
    }
    if (bytes.length > shown) {
      box.appendChild(el("p", "note", "Binary: the first " + shown.toLocaleString("en") + " of " +
        bytes.length.toLocaleString("en") + " kept bytes as hex."));
    } else {
      box.appendChild(el("p", "subtle", "Binary, as hex:"));
    }
    box.appendChild(el("pre", "text hex", lines.join("\n")));
    return box;
  }

  // ---- copy as curl ----

  // The detail with every value shown: copy and edit need the real ones.
  async function revealedDetail() {
    if (state.revealed && state.detail) return state.detail;
    const hasHidden = state.detail && state.detail.request.headers.some((h) => h.hidden);
    if (!hasHidden) return state.detail;
    const result = await fetchDetail(state.selected, true);
    if (!result.ok || !result.body) throw new Error(detailError(result));
    return result.body;
  }

  // Fields curl sets itself, or that describe the relay's hop.
  const CURL_SKIPS = new Set(["host", "content-length", "transfer-encoding", "connection", "keep-alive",
    "te", "upgrade", "proxy-connection"]);

  function curlCommand(detail) {
    const request = detail.request;
    const url = (detail.scheme || "http") + "://" + detail.host + detail.target;
    const parts = ["curl"];
    if (detail.method !== "GET" || request.bodySize > 0) parts.push("-X " + shellQuote(detail.method));
    parts.push(shellQuote(url));
    for (const header of request.headers) {
      if (CURL_SKIPS.has(header.name.toLowerCase())) continue;
      parts.push("-H " + shellQuote(header.name + ": " + header.value));
    }
    const bytes = base64ToBytes(request.body);
    let prefix = "";
    if (bytes.length > 0) {
      const text = decodeText(bytes, request.bodyCut);
      if (looksLikeText(text)) {
        // --data-raw: a body starting with "@" is not a file name.
        parts.push("--data-raw " + shellQuote(text));
      } else {
        // printf's octal escapes carry any byte, NUL included, in sh and bash.
        let escaped = "";
        for (const b of bytes) escaped += "\\" + b.toString(8).padStart(3, "0");
        prefix = "printf " + shellQuote(escaped) + " | ";
        parts.push("--data-binary @-");
      }
    }
    return prefix + parts.join(" ");
  }

  async function copyCurl() {
    let detail;
    try {
      detail = await revealedDetail();
    } catch (e) {
      showMessage(e.message, "error");
      return;
    }
    if (!detail) return;
    const command = curlCommand(detail);
    const box = $("curl-box");
    const area = $("curl-text");
    area.value = command;
    box.hidden = false;
    let copied = false;
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(command);
        copied = true;
      } catch (e) {
        copied = false;
      }
    }
    const cutNote = detail.request.bodyCut ? " The body was cut: the command sends only its kept part." : "";
    if (copied) {
      showMessage("The curl command is on the clipboard." + cutNote, "ok");
    } else {
      area.focus();
      area.select();
      showMessage("Press Ctrl+C (⌘C) to copy the selected command." + cutNote, "info");
    }
  }

  // ---- replay ----

  function replayError(result) {
    const why = errorText(result);
    switch (result.status) {
      case 400: return "The relay refused the changes" + (why ? ": " + why : ".");
      case 401: endSession(); return "Your session ended: reload the page to sign in again.";
      case 403: return "The relay refused the replay as not coming from this page: reload the page and try again.";
      case 404: return "This request is no longer kept, so it cannot be replayed.";
      case 409: return "The stored body was cut: use Replay with changes and give the whole body.";
      case 429: return "Too many replays are running for this tunnel: wait for one to finish.";
      case 503: return "The tunnel is offline: start its agent again, then replay.";
      case 502: return "The agent could not get an answer from its local server" + (why ? ": " + why : ".");
      case 504: return "The local server did not answer in time.";
      default: return "The replay failed: the relay answered " + result.status + (why ? ": " + why : ".");
    }
  }

  async function sendReplay(edit) {
    const id = state.selected;
    if (!state.csrf) await loadSession();
    showMessage("Replaying #" + id + "…", "info");
    let result;
    try {
      result = await fetchJson("exchanges/" + id + "/replay", {
        method: "POST",
        headers: { "content-type": "application/json", "x-inspect-csrf": state.csrf },
        body: JSON.stringify(edit),
      });
    } catch (e) {
      showMessage("The relay could not be reached.", "error");
      return false;
    }
    if (!result.ok || !result.body) {
      showMessage(replayError(result), "error");
      return false;
    }
    showMessage("Replayed as #" + result.body.id + ": " + statusText(result.body.status) + ".", "ok");
    return true;
  }

  // ---- replay with changes ----

  let editBase = null; // what the form was filled from

  function headerLines(headers) {
    return headers.map((h) => h.name + ": " + h.value).join("\n");
  }

  async function openEdit() {
    let detail;
    try {
      detail = await revealedDetail();
    } catch (e) {
      showMessage(e.message, "error");
      return;
    }
    if (!detail) return;
    const request = detail.request;
    const bytes = base64ToBytes(request.body);
    const text = decodeText(bytes, request.bodyCut);
    const textBody = looksLikeText(text);
    editBase = {
      method: detail.method,
      target: detail.target,
      headers: headerLines(request.headers),
      body: textBody ? text : "",
      textBody: textBody,
      bodyCut: request.bodyCut,
    };
    $("edit-method").value = editBase.method;
    $("edit-target").value = editBase.target;
    $("edit-headers").value = editBase.headers;
    $("edit-body").value = editBase.body;
    const notes = [];
    if (request.headers.some((h) => IsSecretName(h.name))) notes.push("Hidden values are shown here so they can be changed.");
    if (!textBody && bytes.length > 0) notes.push("The stored body is binary: it is sent as it was unless you type a new one here.");
    if (request.bodyCut) notes.push("The stored body was cut at " + bytes.length + " of " + request.bodySize + " bytes: what is here is sent.");
    $("edit-note").textContent = notes.join(" ");
    $("edit").hidden = false;
    $("edit-method").focus();
  }

  function IsSecretName(name) {
    return ["authorization", "cookie", "set-cookie", "proxy-authorization"].includes(name.toLowerCase());
  }

  // "Name: value" lines to [[name, value], ...]; throws on a line without a colon.
  function parseHeaderLines(text) {
    const headers = [];
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (line.trim() === "") continue;
      const colon = line.indexOf(":");
      if (colon <= 0) throw new Error("Header line " + (i + 1) + " has no “Name:” before its value.");
      headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
    }
    return headers;
  }

  async function submitEdit(event) {
    event.preventDefault();
    if (!editBase) return;
    const method = $("edit-method").value.trim();
    const target = $("edit-target").value.trim();
    const headersText = $("edit-headers").value;
    const bodyText = $("edit-body").value;
    const edit = {};
    if (method !== editBase.method) edit.method = method;
    if (target !== editBase.target) edit.target = target;
    const bodyChanged = editBase.textBody || editBase.bodyCut ? bodyText !== editBase.body || editBase.bodyCut
      : bodyText !== "";
    let headers;
    try {
      headers = parseHeaderLines(headersText);
    } catch (e) {
      showMessage(e.message, "error");
      return;
    }
    if (bodyChanged) {
      edit.body = bytesToBase64(new TextEncoder().encode(bodyText));
      // The stored length would describe the old body; the relay frames the new one.
      headers = headers.filter(([name]) => !["content-length", "transfer-encoding"].includes(name.toLowerCase()));
    }
    if (bodyChanged || headersText !== editBase.headers) edit.headers = headers;
    $("edit-send").disabled = true;
    try {
      if (await sendReplay(edit)) $("edit").hidden = true;
    } finally {
      $("edit-send").disabled = false;
    }
  }

  // ---- start ----

  function start() {
    // The page lives at /inspect/<subdomain>/.
    const parts = location.pathname.split("/");
    state.subdomain = decodeURIComponent(parts[2] || "");
    $("tunnel-name").textContent = state.subdomain;
    document.title = state.subdomain + " – Burrowlink inspector";

    for (const id of ["filter-method", "filter-status"]) $(id).addEventListener("change", applyFilter);
    $("filter-path").addEventListener("input", applyFilter);
    $("filters").addEventListener("submit", (event) => event.preventDefault());
    $("copy-curl").addEventListener("click", copyCurl);
    $("replay").addEventListener("click", () => sendReplay({}));
    $("replay-edit").addEventListener("click", openEdit);
    $("edit").addEventListener("submit", submitEdit);
    $("edit-cancel").addEventListener("click", () => {
      $("edit").hidden = true;
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && !$("edit").hidden) $("edit").hidden = true;
    });

    applyFilter();
    showLiveState();
    loadSession().then((signedIn) => {
      if (signedIn) openEvents();
    });
    setInterval(() => {
      if (!state.sessionEnded) loadSession();
    }, SESSION_POLL_MS);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
