// Every way a send can end has exactly one row, and the page gets the same
// status code and German text as it always did.
#include <gtest/gtest.h>

#include <set>

#include "outbound/send_outcome.h"

namespace quorva {
namespace {

// Each case goes through answerFor, which turns an outcome and its texts into a status and a JSON
// body. The sets then compare the cases with the table, so a new outcome needs both a row there
// and a case here.
TEST(SendOutcomes, EachOutcomeToItsStatusAndText) {
    using O = SendOutcome;
    struct Case {
        // Either a bare outcome or an outcome with the texts that its message takes, in order. The
        // device name "Ben {} Gateway" holds a placeholder itself: it must come out unchanged, and
        // "rejected" must still land in the status and not inside the name.
        SendResult result;
        int status;
        // Compared to the last byte. Some bodies end in a line break after the brace and others do
        // not, and that difference has to stay. Some carry a "reason" beside the German text, a
        // fixed word that does not depend on the wording.
        std::string body;
    } cases[] = {
        {O::delivered, 200, successAnswer().body},
        {{O::unreachable, {"127.0.0.1:9"}}, 504,
         R"j({"error":"Konnte Peer auf 127.0.0.1:9 nicht erreichen. Offline oder Port blockiert."})j"},
        {O::noAnswer, 504, R"j({"error":"Keine Antwort vom Empfänger erhalten (Timeout/Geschlossen)"})j"},
        {{O::declined, {"Ben {} Gateway", "rejected"}}, 403,
         R"j({"error":"Übertragung abgelehnt durch Ben {} Gateway (Status: rejected)"})j"},
        {{O::otherDevice, {"Bea"}}, 409,
         R"j({"error":"An der Adresse von Bea meldet sich ein anderes Gerät – nichts gesendet","reason":"other_device"})j"},
        {{O::keyMismatch, {"Bea"}}, 409,
         R"j({"error":"Bea meldet sich mit einem anderen Schlüssel – nichts gesendet","reason":"key_mismatch"})j"},
        {{O::keyConflict, {"Bea"}}, 409,
         R"j({"error":"Für Bea sind zwei Schlüssel bekannt – unter „Geräte“ wählen, welcher gilt; nichts gesendet",)j"
         R"j("reason":"key_conflict"})j"},
        {O::ownKeyMissing, 409,
         R"j({"error":"Der eigene Geräteschlüssel ist nicht lesbar: verschlüsselte Geräte können nicht erreicht )j"
         R"j(werden – nichts gesendet","reason":"own_key"})j"},
        {O::cancelledHere, 409, R"j({"error":"Übertragung abgebrochen"})j"},
        {O::cancelledThere, 409, R"j({"error":"Übertragung wurde vom Empfänger abgebrochen"})j"},
        {refusedBecause("voll"), 502, R"j({"error":"Der Empfänger kann die Datei nicht annehmen: voll"})j"},
        {refusedBecause(""), 502, R"j({"error":"Der Empfänger kann die Datei nicht annehmen: unbekannter Fehler"})j"},
        {O::onlyOnePacket, 502,
         R"j({"error":"Der Empfänger unterstützt nur Dateien, die in ein einzelnes Paket passen (bis etwa 37,5 MiB). )j"
         R"j(Diese Datei ist größer und kann an diesen Empfänger nicht gesendet werden."})j"},
        {O::replyTooLarge, 502, R"j({"error":"Antwort des Empfängers überschreitet das Limit von 50MB"})j"},
        {O::replyUnreadable, 500, R"j({"error":"Lesefehler bei Empfängerantwort"})j"},
        {O::brokeInHeader, 500, "{\"error\":\"Verbindungsabbruch beim Senden des Headers\"}\n"},
        {O::brokeInData, 500, "{\"error\":\"Verbindungsabbruch beim Senden der Daten\"}\n"},
        {O::brokeWhileStreaming, 500, R"j({"error":"Verbindungsabbruch beim Senden der Daten"})j"},
        {O::streamLargerThanAnnounced, 400, R"j({"error":"Die Datei ist größer als angekündigt"})j"},
        {O::streamSmallerThanAnnounced, 400, R"j({"error":"Die Datei ist kleiner als angekündigt"})j"},
        {{O::uploadBroken, {"request Content-Type isn't multipart/form-data"}}, 400,
         "{\"error\":\"Dateigröße überschreitet Limit: request Content-Type isn't multipart/form-data\"}\n"},
        {O::noFile, 400, "{\"error\":\"Dateiupload fehlgeschlagen\"}\n"},
        {O::noTarget, 400, "{\"error\":\"Ziel-Endpunkt fehlt\"}\n"},
        {O::snippetTooLong, 413, "{\"error\":\"Text zu lang: ein Text-Snippet darf höchstens 1 MB groß sein\"}\n"},
        {O::tooLargeForOnePacket, 413,
         "{\"error\":\"Die Datei ist zu groß für ein einzelnes Paket (höchstens etwa 37,5 MiB)\"}\n"},
        {O::uploadLargerThanAnnounced, 400, "{\"error\":\"Die Datei ist größer als angekündigt\"}\n"},
        {O::unencodable, 500, "{\"error\":\"Fehler beim Serialisieren des Pakets\"}\n"},
        {O::fileUnreadable, 500, "{\"error\":\"Datei konnte nicht gelesen werden\"}\n"},
        {O::spillFailed, 500, "{\"error\":\"Datei konnte nicht zwischengespeichert werden\"}\n"},
    };
    // A set, because an outcome may have several cases: refusedBecause appears with a text and
    // with an empty one, which is shown as "unbekannter Fehler", and both count as one outcome.
    std::set<SendOutcome> covered;
    for (const auto& c : cases) {
        HttpAnswer answer = answerFor(c.result);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.body);
        // The type is the same for success and failure, also for the bodies that end in a line
        // break.
        EXPECT_EQ(answer.contentType, "application/json");
        covered.insert(c.result.outcome);
    }
    // One row per outcome, and every row is checked above.
    std::set<SendOutcome> rows;
    // insert reports false for an outcome that is already in the set, so a second row for the same
    // outcome fails here; the comparison below could not notice it.
    for (const auto& row : sendOutcomeTable()) EXPECT_TRUE(rows.insert(row.outcome).second);
    // Equality works in both directions: it fails for a row that no case checks and for a checked
    // outcome that has no row.
    EXPECT_EQ(rows, covered);
}

}  // namespace
}  // namespace quorva
