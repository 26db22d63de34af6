// The program names a device's state by a code; the page makes the words.
// A code this page does not know yet is shown as it came.

const WORDS = {
  new: "neu",
  verified: "verifiziert",
  key_changed: "Schlüssel geändert",
  disputed: "umstritten",
  plain: "unverschlüsselt",
};

// `claimed`: the name an "impersonation" entry gives itself.
export function deviceStateWord(code, claimed = "") {
  if (code === "impersonation") return `unverschlüsselt, gibt sich als ${claimed} aus`;
  return WORDS[code] ?? String(code ?? "");
}

// States that mean something is wrong with the device's key or its claim.
export const isWarningState = (code) => code === "key_changed" || code === "disputed" || code === "impersonation";
