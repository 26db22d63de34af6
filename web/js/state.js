// Page state shared by the panels: the client list of the last peer refresh
// and the chosen recipients. Panels subscribe to changes.
//
// A recipient is { endpoint, name, id }: `id` is the device a send names (its
// UUID, "" for a client that announces none); the endpoint is only where it
// was last seen.

const NOBODY = { endpoint: "", name: "", id: "" };
let clients = [];
let selected = NOBODY;
// Further recipients chosen beside `selected` (modifier-click or a card's box).
// Only files and texts go to them; the other panels address `selected`.
let extra = [];
let readyFiles = 0;
const listeners = { clients: [], selection: [] };

function notify(kind) {
  for (const fn of listeners[kind]) fn();
}

export const recipientOf = (c) => ({ endpoint: String(c.endpoint ?? ""), name: String(c.name ?? ""), id: String(c.id ?? "") });

// The same recipient: the same device under the same name (a gateway lists
// several names for one device), or, without a device, the same endpoint.
export function sameRecipient(a, b) {
  if (a.name !== b.name) return false;
  if (a.id || b.id) return (a.id || "") === (b.id || "");
  return a.endpoint === b.endpoint;
}

// A recipient as the value of a <select> option, and back.
export const recipientValue = (c) => JSON.stringify([c.id || "", c.endpoint, c.name]);
export function recipientFromValue(value) {
  try {
    const [id, endpoint, name] = JSON.parse(value);
    return recipientOf({ id, endpoint, name });
  } catch {
    return { ...NOBODY };
  }
}

export const getClients = () => clients;
export const getSelection = () => selected;
export const hasSelection = () => !!selected.endpoint && !!selected.name;
export const isSelected = (c) => sameRecipient(c, selected) || extra.some((e) => sameRecipient(e, c));
export const isPrimary = (c) => sameRecipient(c, selected);
export const getExtraRecipients = () => extra;

// A chosen device seen at another address follows it; a chosen client
// without a device keeps its remembered endpoint.
function follow(r) {
  if (!r.id) return r;
  const now = clients.find((c) => sameRecipient(c, r));
  return now && now.endpoint !== r.endpoint ? { ...r, endpoint: now.endpoint } : r;
}

export function setClients(list) {
  clients = list;
  if (selected.endpoint) selected = follow(selected);
  extra = extra.map(follow);
  notify("clients");
}

export function select(c) {
  selected = recipientOf(c);
  extra = [];
  notify("selection");
}

export function clearSelection() {
  selected = NOBODY;
  extra = [];
  notify("selection");
}

// Adds a client to the chosen recipients or takes it out; the first further
// recipient moves up when the main one is taken out.
export function toggleRecipient(c) {
  const client = recipientOf(c);
  if (sameRecipient(client, selected)) selected = extra.shift() || NOBODY;
  else if (extra.some((e) => sameRecipient(e, client))) extra = extra.filter((e) => !sameRecipient(e, client));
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
