// Keeps the status page current without reloading it: once a second, while
// the page is visible, the figures of /status.json replace the cells the
// server filled in. Without this script the page is the same, only still.

const kIntervalMillis = 1000;

// The page's words in the visitor's language, as the server translated them
// into the attributes of an empty element.
const words = { ...(document.getElementById("status-words")?.dataset ?? {}) };

function cell(text, attributes = {}) {
  const td = document.createElement("td");
  if (words.colour) td.setAttribute("bgcolor", words.colour);
  for (const [name, value] of Object.entries(attributes)) td.setAttribute(name, value);
  td.textContent = text;
  return td;
}

function setText(row, index, text) {
  const td = row && row.cells[index];
  if (td && td.textContent !== text) td.textContent = text;
}

function orUnknown(value) {
  return value === null || value === undefined ? "?" : String(value);
}

// "hh:mm:ss"; hours wrap after a day, as on the server's page.
function clock(seconds) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(Math.floor(seconds / 3600) % 24)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
}

function showWriter(row, writer) {
  if (!row || row.cells.length < 5) return;
  let state = words[writer.state] ?? "";
  if (writer.state === "reserved" && writer.owner) state += ` ${words.by} ${writer.owner}`;
  setText(row, 3, state);
  const progress = row.cells[4];
  if (writer.percent === null) {
    setText(row, 4, writer.state === "reserved" ? clock(writer.reservationSeconds ?? 0) : "\u00a0");
    return;
  }
  let bar = progress.querySelector("progress");
  if (!bar) {
    progress.textContent = "";
    bar = document.createElement("progress");
    bar.max = 100;
    progress.append(bar, document.createElement("span"));
  }
  bar.value = writer.percent;
  bar.textContent = `${writer.percent}%`;
  progress.lastChild.textContent = `\u00a0${writer.percent}%`;
}

function showWriters(writers) {
  const rows = document.getElementById("writers")?.rows ?? [];
  writers.forEach((writer, i) => showWriter(rows[i], writer));
}

function showCounts(status) {
  const connects = document.getElementById("connects")?.rows ?? [];
  setText(connects[0], 1, String(status.connections.open));
  setText(connects[0], 2, String(status.connections.limit));
  setText(connects[1], 1, orUnknown(status.sessions.open));
  setText(connects[1], 2, String(status.sessions.limit));

  const spool = status.spool;
  const store = document.getElementById("store")?.rows ?? [];
  const mb = (kib) => (kib === null ? "?" : String(Math.floor(kib / 1024)));
  setText(store[0], 0, `${orUnknown(spool.sessions)} ${words.projects}`);
  setText(store[1], 0, `${mb(spool.usedKiB)} ${words.mb}`);
  setText(store[1], 1, `${mb(spool.limitKiB)} ${words.mb}`);

  const totals = status.statistics;
  const statistics = document.getElementById("statistics")?.rows ?? [];
  setText(statistics[0], 1, String(totals.okJobsSinceStart));
  setText(statistics[0], 2, String(totals.okJobsTotal));
  setText(statistics[1], 1, String(Math.floor(totals.mibWrittenSinceStart / 1024)));
  setText(statistics[1], 2, String(Math.floor(totals.mibWrittenTotal / 1024)));
}

function historyRow(entry) {
  const tr = document.createElement("tr");
  tr.append(cell(String(entry.number)), cell(entry.date), cell(entry.time));
  tr.append(cell(entry.user ?? words.anonymous, { align: "center" }));
  const size = entry.sizeKiB <= 1024 ? `${entry.sizeKiB} KB` : `${Math.floor(entry.sizeKiB / 1024)} MB`;
  tr.append(cell(size, { align: "right", nowrap: "nowrap" }), cell(entry.result));
  if (entry.project) {
    const p = entry.project;
    tr.append(cell(p.initiator), cell(p.addressee), cell(p.project), cell(p.contents));
  }
  return tr;
}

// Rows are added only when a job finished since the last look; the header
// row of the table stays.
let newestShown = null;
function showHistory(history) {
  const body = document.getElementById("sessions");
  if (!body) return;
  const newest = history.length ? history[0].number : 0;
  if (newestShown === null) {
    const first = body.rows[1];
    newestShown = first ? Number(first.cells[0].textContent) : 0;
  }
  if (newest === newestShown) return;
  while (body.rows.length > 1) body.deleteRow(1);
  for (const entry of history) body.append(historyRow(entry));
  newestShown = newest;
}

async function refresh() {
  try {
    const answer = await fetch("/status.json", { cache: "no-store" });
    if (answer.ok) {
      const status = await answer.json();
      showWriters(status.writers);
      showCounts(status);
      showHistory(status.history);
      document.documentElement.dataset.statusTime = String(status.time);
    }
  } catch (e) {
    // The server may be restarting: the next look tries again.
  }
  schedule();
}

let timer = null;
function schedule() {
  clearTimeout(timer);
  timer = document.hidden ? null : setTimeout(refresh, kIntervalMillis);
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && timer === null) refresh();
});
schedule();
