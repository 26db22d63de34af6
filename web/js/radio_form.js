// The add/edit form of the RADIO SENDER tab, and the deleting of one station.
import { $, showToast } from "./dom.js";
import { stationReplaced } from "./radio_list.js";
import { commit, getRadioStations, idAllocator } from "./radio_store.js";

const FIELDS = [["radio-name", "name"], ["radio-url", "streamURL"], ["radio-genre", "genre"], ["radio-country", "country"], ["radio-tags", "tags"]];

export function startEditStation(s) {
  const value = (v) => (v === undefined || v === null ? "" : String(v));
  $("radio-id").value = value(s.id);
  for (const [id, key] of FIELDS) $(id).value = value(s[key]);
  $("radio-form-title").textContent = "SENDER BEARBEITEN";
  $("btn-cancel-edit").classList.remove("hidden");
}

export function cancelEditStation() {
  $("radio-form").reset();
  $("radio-id").value = "";
  $("radio-form-title").textContent = "SENDER HINZUFÜGEN";
  $("btn-cancel-edit").classList.add("hidden");
}

function saveStationForm() {
  const id = $("radio-id").value;
  const fields = Object.fromEntries(FIELDS.map(([el, key]) => [key, $(el).value.trim()]));
  if (!fields.name || !fields.streamURL) return;
  const stations = getRadioStations();
  if (id) {
    const i = stations.findIndex((s) => String(s.id) === id);
    if (i >= 0) {
      const updated = { id: stations[i].id, ...fields };
      stationReplaced(stations[i], updated);
      stations[i] = updated;
      showToast(`Sender '${fields.name}' aktualisiert.`, "success");
    }
  } else {
    stations.push({ id: idAllocator()("typed"), ...fields });
    showToast(`Sender '${fields.name}' hinzugefügt.`, "success");
  }
  cancelEditStation();
  commit();
}

export function deleteStation(s) {
  if (!confirm(`Möchtest du den Sender '${s.name}' wirklich löschen?`)) return;
  commit(getRadioStations().filter((x) => x !== s));
  showToast("Radiosender gelöscht.", "success");
}

export function initRadioForm() {
  $("radio-form").addEventListener("submit", (e) => {
    e.preventDefault();
    saveStationForm();
  });
  $("btn-cancel-edit").addEventListener("click", cancelEditStation);
}
