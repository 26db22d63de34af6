// Page state shared by the panels: the client list of the last peer refresh
// and the chosen recipient. Panels subscribe to changes.

let clients = [];
let selected = { endpoint: "", name: "" };
const listeners = { clients: [], selection: [] };

function notify(kind) {
  for (const fn of listeners[kind]) fn();
}

export const getClients = () => clients;
export const getSelection = () => selected;
export const hasSelection = () => !!selected.endpoint && !!selected.name;
export const isSelected = (c) => c.endpoint === selected.endpoint && c.name === selected.name;

export function setClients(list) {
  clients = list;
  notify("clients");
}

export function select(endpoint, name) {
  selected = { endpoint, name };
  notify("selection");
}

export function clearSelection() {
  selected = { endpoint: "", name: "" };
  notify("selection");
}

// kind: "clients" (after every peer refresh) or "selection".
export function subscribe(kind, fn) {
  listeners[kind].push(fn);
}
