// The station CSV format: five fields "name;stream URL;genre;country;tags",
// no header, quoting as in RFC 4180 with ";" as the separator.

// Splits text into records of raw fields. A quoted field may hold ";", doubled
// quotes and line breaks. A quote that is never closed would swallow the rest
// of the file; such a field ends with its line instead.
export function readCsvRecords(text) {
  const records = [];
  let i = 0;
  const n = text.length;
  if (text.charCodeAt(0) === 0xfeff) i = 1;
  let quote = -1;
  while (i < n) {
    // Most lines hold no quote at all: split them at once.
    let end = text.indexOf("\n", i);
    if (end < 0) end = n;
    if (quote < i) {
      quote = text.indexOf('"', i);
      if (quote < 0) quote = n;
    }
    if (quote > end) {
      const line = text.slice(i, end);
      records.push((line.endsWith("\r") ? line.slice(0, -1) : line).split(";"));
      i = end + 1;
      continue;
    }
    const fields = [];
    let field = "";
    for (;;) {
      if (text[i] === '"' && field.trim() === "") {
        // Quoted field (blanks before the quote are dropped).
        field = "";
        let j = i + 1;
        let closed = false;
        for (;;) {
          const q = text.indexOf('"', j);
          if (q < 0) break;
          field += text.slice(j, q);
          if (text[q + 1] === '"') { field += '"'; j = q + 2; continue; }
          j = q + 1;
          closed = true;
          break;
        }
        if (!closed) {
          let lineEnd = text.indexOf("\n", i);
          if (lineEnd < 0) lineEnd = n;
          field = text.slice(i + 1, lineEnd).replace(/\r$/, "");
          fields.push(field);
          i = lineEnd + 1;
          break;
        }
        i = j;
        // Anything between the closing quote and the separator is kept as is.
        while (i < n && text[i] !== ";" && text[i] !== "\n" && text[i] !== "\r") field += text[i++];
      } else {
        while (i < n && text[i] !== ";" && text[i] !== "\n" && text[i] !== "\r") field += text[i++];
      }
      if (i < n && text[i] === ";") {
        fields.push(field);
        field = "";
        i++;
        continue;
      }
      fields.push(field);
      if (text[i] === "\r") i++;
      if (text[i] === "\n") i++;
      break;
    }
    records.push(fields);
  }
  return records;
}

// The valid stations of a CSV text as trimmed fields { name, streamURL, genre,
// country, tags }; absent fields are undefined. Empty lines, lines with fewer
// than two fields, an empty name or URL, a URL not starting with "http" and a
// header line ("NAME" in any case) are skipped.
export function parseStationCsv(text) {
  const out = [];
  for (const fields of readCsvRecords(String(text))) {
    if (fields.length < 2) continue;
    const [name, streamURL, genre, country, tags] = fields.map((f) => f.trim());
    if (!name || !streamURL) continue;
    if (!streamURL.startsWith("http")) continue;
    if (name.toUpperCase() === "NAME") continue;
    out.push({ name, streamURL, genre, country, tags });
  }
  return out;
}

// A field is quoted only when it must be, so plain lists come out as they
// always did and every list reads back to the same stations.
function csvField(value) {
  const text = value === undefined || value === null ? "" : String(value);
  return /[;"\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function stationsToCsv(stations) {
  let out = "";
  for (const s of stations) {
    out += [s.name, s.streamURL, s.genre || "Pop", s.country || "Unknown", s.tags || ""].map(csvField).join(";") + "\r\n";
  }
  return out;
}
