/*
 * Turns the result of a send into the HTTP answer for the page, using one constant table that maps
 * an outcome to a status code, a German text and, for some, a stable code. The lookups scan that
 * table for the first row with the outcome, and the placeholders in its text are then filled from
 * the result's details. No state is kept between calls.
 */
#include "outbound/send_outcome.h"

#include "core/json_writer.h"

namespace quorva {
namespace {

using O = SendOutcome;

// Rows are found by their outcome, not by position, so their order is free. An outcome without a
// row ends as status 500 with the unknown-error text. Details fill placeholders by position, so
// swapping two placeholders in a text swaps their values.
constexpr SendOutcomeRow rows[] = {
    {O::delivered, 200, "", false},
    {O::unreachable, 504, "Konnte Peer auf {} nicht erreichen. Offline oder Port blockiert.", false},
    {O::noAnswer, 504, "Keine Antwort vom Empfänger erhalten (Timeout/Geschlossen)", false},
    {O::declined, 403, "Übertragung abgelehnt durch {} (Status: {})", false},
    {O::otherDevice, 409, "An der Adresse von {} meldet sich ein anderes Gerät – nichts gesendet", false,
     "other_device"},
    {O::keyMismatch, 409, "{} meldet sich mit einem anderen Schlüssel – nichts gesendet", false, "key_mismatch"},
    {O::keyConflict, 409,
     "Für {} sind zwei Schlüssel bekannt – unter „Geräte“ wählen, welcher gilt; nichts gesendet", false,
     "key_conflict"},
    {O::ownKeyMissing, 409,
     "Der eigene Geräteschlüssel ist nicht lesbar: verschlüsselte Geräte können nicht erreicht werden – nichts "
     "gesendet",
     false, "own_key"},
    {O::cancelledHere, 409, "Übertragung abgebrochen", false},
    {O::cancelledThere, 409, "Übertragung wurde vom Empfänger abgebrochen", false},
    {O::refused, 502, "Der Empfänger kann die Datei nicht annehmen: {}", false},
    {O::onlyOnePacket, 502,
     "Der Empfänger unterstützt nur Dateien, die in ein einzelnes Paket passen (bis etwa 37,5 MiB). Diese Datei ist "
     "größer und kann an diesen Empfänger nicht gesendet werden.",
     false},
    {O::replyTooLarge, 502, "Antwort des Empfängers überschreitet das Limit von 50MB", false},
    {O::replyUnreadable, 500, "Lesefehler bei Empfängerantwort", false},
    {O::brokeInHeader, 500, "Verbindungsabbruch beim Senden des Headers", true},
    {O::brokeInData, 500, "Verbindungsabbruch beim Senden der Daten", true},
    {O::brokeWhileStreaming, 500, "Verbindungsabbruch beim Senden der Daten", false},
    {O::streamLargerThanAnnounced, 400, "Die Datei ist größer als angekündigt", false},
    {O::streamSmallerThanAnnounced, 400, "Die Datei ist kleiner als angekündigt", false},
    {O::uploadBroken, 400, "Dateigröße überschreitet Limit: {}", true},
    {O::noFile, 400, "Dateiupload fehlgeschlagen", true},
    {O::noTarget, 400, "Ziel-Endpunkt fehlt", true},
    {O::snippetTooLong, 413, "Text zu lang: ein Text-Snippet darf höchstens 1 MB groß sein", true},
    {O::tooLargeForOnePacket, 413, "Die Datei ist zu groß für ein einzelnes Paket (höchstens etwa 37,5 MiB)", true},
    {O::uploadLargerThanAnnounced, 400, "Die Datei ist größer als angekündigt", true},
    {O::unencodable, 500, "Fehler beim Serialisieren des Pakets", true},
    {O::fileUnreadable, 500, "Datei konnte nicht gelesen werden", true},
    {O::spillFailed, 500, "Datei konnte nicht zwischengespeichert werden", true},
};

// Goes from hole to hole in the text and never searches the inserted details, so a device name
// containing "{}" stays as it is. With details "A" and "busy", "durch {} (Status: {})" becomes
// "durch A (Status: busy)". A hole without a detail becomes empty, and surplus details are
// dropped.
std::string fill(std::string_view text, const std::vector<std::string>& details) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t at = 0;;) {
        auto hole = text.find("{}", at);
        out.append(text.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
        if (hole == std::string_view::npos) return out;
        if (next < details.size()) out += details[next++];
        at = hole + 2;
    }
}

}  // namespace

std::span<const SendOutcomeRow> sendOutcomeTable() { return rows; }

std::string sendOutcomeText(const SendResult& result) {
    for (const auto& row : rows)
        if (row.outcome == result.outcome) return fill(row.text, result.details);
    return "Unbekannter Fehler";
}

// An outcome without a row and a row without a code both give an empty view, so a caller can't
// tell them apart.
std::string_view refusalCode(SendOutcome outcome) {
    for (const auto& row : rows)
        if (row.outcome == outcome) return row.reason;
    return {};
}

HttpAnswer answerFor(const SendResult& result) {
    // Success leaves before the lookup, so the delivered row's status and empty text are not used
    // for this answer.
    if (result.delivered()) return successAnswer();
    for (const auto& row : rows)
        if (row.outcome == result.outcome) {
            // The line break flag counts only on this path; a row with a code is written as an
            // object with both members and ignores it.
            if (row.reason.empty()) return jsonError(row.status, fill(row.text, result.details), row.lineBreak);
            JsonWriter w;
            w.beginObject().member("error", fill(row.text, result.details)).member("reason", row.reason).endObject();
            return jsonAnswer(row.status, w.take());
        }
    return jsonError(500, "Unbekannter Fehler");
}

// The substitute keeps the refusal text from ending in a bare colon.
SendResult refusedBecause(const std::string& reason) {
    return {SendOutcome::refused, {reason.empty() ? std::string("unbekannter Fehler") : reason}};
}

}  // namespace quorva
