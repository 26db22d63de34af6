// Files that reach the file panel by drag and drop: single files as they are,
// a dropped folder as every file inside it, with its place in the folder.
import { showToast, writeLog } from "./dom.js";

function readDirectory(dir) {
  const reader = dir.createReader();
  const all = [];
  return new Promise((resolve, reject) => {
    const more = () => reader.readEntries((batch) => {
      if (!batch.length) return resolve(all);
      all.push(...batch);
      more();
    }, reject);
    more();
  });
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ file, path: prefix + entry.name });
  } else if (entry.isDirectory) {
    for (const child of await readDirectory(entry)) await walk(child, `${prefix}${entry.name}/`, out);
  }
}

// What a drop holds: its files, and the files of any dropped folder. The
// drop's lists are read at once; they are gone after the event.
function dropped(dataTransfer) {
  const items = [...(dataTransfer.items || [])].filter((i) => i.kind === "file");
  const handles = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  const files = [...dataTransfer.files];
  if (!handles.some((h) => h && h.isDirectory)) return Promise.resolve(files.map((file) => ({ file, path: "" })));
  return (async () => {
    const out = [];
    for (const [i, handle] of handles.entries()) {
      if (!handle) {
        if (files[i]) out.push({ file: files[i], path: "" });
        continue;
      }
      if (handle.isFile) {
        out.push({ file: files[i] || (await new Promise((res, rej) => handle.file(res, rej))), path: "" });
        continue;
      }
      const inside = [];
      try {
        await walk(handle, "", inside);
      } catch (err) {
        showToast(`Ordner '${handle.name}' konnte nicht gelesen werden.`, "error");
        writeLog(`Ordner '${handle.name}' nicht lesbar: ${err.message || err}`, "error");
        continue;
      }
      if (!inside.length) showToast(`Der Ordner '${handle.name}' enthält keine Dateien.`, "info");
      inside.sort((a, b) => a.path.localeCompare(b.path));
      out.push(...inside);
    }
    return out;
  })();
}

// `target` takes drops; `add([{ file, path }])` receives what they held.
export function wireDropTarget(target, add) {
  target.addEventListener("dragover", (e) => {
    e.preventDefault();
    target.classList.add("dragover");
  });
  target.addEventListener("dragleave", () => target.classList.remove("dragover"));
  target.addEventListener("drop", (e) => {
    e.preventDefault();
    target.classList.remove("dragover");
    dropped(e.dataTransfer).then(add);
  });
}
