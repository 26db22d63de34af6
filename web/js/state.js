// Page state shared by the panels: the client list of the last peer refresh
// and the chosen recipients. Panels subscribe to changes.

let clients = [];
let selected = { endpoint: "", name: "" };
// Further recipients chosen beside `selected` (modifier-click or a card's box).
// Only files and texts go to them; the other panels address `selected`.
let extra = [];
let readyFiles = 0;
const listeners = { clients: [], selection: [] };

function notify(kind) {
  for (const fn of listeners[kind]) fn();
}

const same = (a, b) => a.endpoint === b.endpoint && a.name === b.name;

export const getClients = () => clients;
export const getSelection = () => selected;
export const hasSelection = () => !!selected.endpoint && !!selected.name;
export const isSelected = (c) => same(c, selected) || extra.some((e) => same(e, c));
export const isPrimary = (c) => same(c, selected);
export const getExtraRecipients = () => extra;

export function setClients(list) {
  clients = list;
  notify("clients");
}

export function select(endpoint, name) {
  selected = { endpoint, name };
  extra = [];
  notify("selection");
}

export function clearSelection() {
  selected = { endpoint: "", name: "" };
  extra = [];
  notify("selection");
}

// Adds a client to the chosen recipients or takes it out; the first further
// recipient moves up when the main one is taken out.
export function toggleRecipient(c) {
  const client = { endpoint: c.endpoint, name: c.name };
  if (same(client, selected)) selected = extra.shift() || { endpoint: "", name: "" };
  else if (extra.some((e) => same(e, client))) extra = extra.filter((e) => !same(e, client));
  else if (!hasSelection()) selected = client;
  else extra = [...extra, client];
  notify("selection");
}

// How many chosen files wait for the send button (the sending panel keeps it).
export const readyFileCount = () => readyFiles;
export function setReadyFileCount(n) {
  readyFiles = n;
}

// kind: "clients" (after every peer refresh) or "selection".
export function subscribe(kind, fn) {
  listeners[kind].push(fn);
}
