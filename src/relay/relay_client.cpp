/*
 * Reaches a device through a relay by exchanging single text lines over TCP, from either end.
 * openRelaySession() dials the relay, names the device and gets the connection back once the relay
 * reports it as joined. On the device's end RelayWaiter::open() proves its key by signing a
 * challenge and keeps that control connection; nextSession() then waits on it for a session token
 * and dials a second connection to carry the session. Both ends finish in join(). Failures come
 * back as RelayFailure values, which relayFailureText() turns into a message for the user.
 */
#include "relay/relay_client.h"

#include <array>

namespace quorva::relay {
namespace {

using platform::Clock;
using platform::SocketError;
using platform::TcpConnection;

struct RefusalText {
    Refusal refusal;
    const char* text;
};

// Searched row by row in relayFailureText(); a refusal without a row gets the general text there.
// The array takes its size from the rows.
constexpr std::array refusalTexts{
    RefusalText{Refusal::notWaiting, "Das Gerät ist über das Relay nicht erreichbar (es wartet dort nicht)."},
    RefusalText{Refusal::deviceTimeout, "Das Gerät hat über das Relay nicht rechtzeitig geantwortet."},
    RefusalText{Refusal::ambiguousDevice,
                "Unter dieser Geräte-ID warten mehrere Schlüssel am Relay; ohne bekannten Schlüssel wird keiner gewählt."},
    RefusalText{Refusal::addressLimit, "Das Relay nimmt von dieser Adresse gerade keine weiteren Verbindungen an."},
    RefusalText{Refusal::deviceLimit, "Das Gerät hat am Relay schon die höchste Zahl an Verbindungen."},
    RefusalText{Refusal::relayFull, "Das Relay ist voll."},
    RefusalText{Refusal::proofFailed, "Das Relay hat den Geräteschlüssel nicht anerkannt."},
    RefusalText{Refusal::badVersion, "Das Relay spricht eine andere Protokollversion."},
    RefusalText{Refusal::unknownToken, "Die Sitzung am Relay ist abgelaufen."},
    RefusalText{Refusal::badRequest, "Das Relay hat die Anfrage nicht verstanden."},
};

RelayFailure fromSocket(const SocketError& err, const char* what) {
    // Only a timeout keeps its kind. Every other socket error counts as unreachable, even when the
    // connection breaks in the middle of an exchange.
    auto kind = err.kind == SocketError::Kind::timeout ? RelayFailure::Kind::timeout : RelayFailure::Kind::unreachable;
    return {kind, std::nullopt, std::string(what) + ": " + err.message};
}

RelayFailure fromReply(const Reply& reply, const std::string& line) {
    // Called when a reply is not the one expected. A refusal is a proper answer and keeps its
    // reason; anything else means that the relay did not follow the protocol.
    if (reply.kind == Reply::Kind::refused) return {RelayFailure::Kind::refused, reply.refusal, line};
    // Cut to 80 bytes, so that a long stray answer does not fill the message.
    return {RelayFailure::Kind::broken, std::nullopt, "unerwartete Antwort: " + line.substr(0, 80)};
}

std::variant<std::unique_ptr<TcpConnection>, RelayFailure> dial(const RelayEndpoint& relay,
                                                                std::chrono::milliseconds limit) {
    auto dialled = TcpConnection::connect(relay.host, relay.port, limit);
    if (auto* err = std::get_if<SocketError>(&dialled)) return fromSocket(*err, "Relay");
    return std::move(std::get<std::unique_ptr<TcpConnection>>(dialled));
}

// Sends `line` and reads the answer, both by `deadline`.
std::variant<Reply, RelayFailure> exchange(TcpConnection& connection, const std::string& line,
                                           Clock::time_point deadline, std::string* raw = nullptr) {
    // Both are points in time, not durations: what the sending uses up is missing for the answer.
    connection.setWriteDeadline(deadline);
    connection.setReadDeadline(deadline);
    // With an empty line nothing is sent and only an answer is read.
    if (!line.empty())
        if (auto err = connection.writeAll(line.data(), line.size())) return fromSocket(*err, "Relay");
    auto answer = readLine(connection);
    if (auto* err = std::get_if<SocketError>(&answer)) return fromSocket(*err, "Relay");
    // Keeps the unparsed line, which fromReply() needs for its message.
    if (raw) *raw = std::get<std::string>(answer);
    return parseReply(std::get<std::string>(answer));
}

// Sends the request line of a session and waits for JOINED.
RelayConnection join(std::unique_ptr<TcpConnection> connection, const std::string& line, Clock::time_point deadline) {
    std::string raw;
    auto answer = exchange(*connection, line, deadline, &raw);
    // On each failure return the connection is destroyed here, and so closed; the caller gets it
    // back only when joined.
    if (auto* failure = std::get_if<RelayFailure>(&answer)) return *failure;
    const auto& reply = std::get<Reply>(answer);
    if (reply.kind != Reply::Kind::joined) return fromReply(reply, raw);
    // The deadline was for the handshake. Left in place, it would break off the running session
    // when it passed.
    connection->setReadDeadline(std::nullopt);
    connection->setWriteDeadline(std::nullopt);
    return connection;
}

}  // namespace

std::string relayFailureText(const RelayFailure& failure) {
    switch (failure.kind) {
    case RelayFailure::Kind::unreachable:
        return "Das Relay ist nicht erreichbar.";
    case RelayFailure::Kind::timeout:
        return "Das Relay hat nicht rechtzeitig geantwortet.";
    case RelayFailure::Kind::broken:
        return "Das Relay hat unverständlich geantwortet.";
    case RelayFailure::Kind::refused:
        break;
    }
    // Only refusals get here, as the other kinds have returned above.
    for (const auto& row : refusalTexts)
        if (failure.refusal == row.refusal) return row.text;
    return "Das Relay hat die Verbindung abgelehnt.";
}

RelayConnection openRelaySession(const RelayEndpoint& relay, const std::string& deviceId,
                                 const std::optional<std::string>& pinnedKey, std::chrono::milliseconds limit) {
    // Taken before dialling, so both steps share `limit`: of 10 s, a dial that takes 4 s leaves 6
    // s for the answer.
    auto deadline = Clock::now() + limit;
    auto dialled = dial(relay, limit);
    if (auto* failure = std::get_if<RelayFailure>(&dialled)) return *failure;
    // Without a pinned key an empty fingerprint is sent, and the relay may then answer with the
    // refusal `ambiguousDevice`.
    auto fingerprint = pinnedKey ? keyFingerprintHex(*pinnedKey) : std::string();
    return join(std::move(std::get<std::unique_ptr<TcpConnection>>(dialled)), connectLine(deviceId, fingerprint),
                deadline);
}

std::variant<std::unique_ptr<RelayWaiter>, RelayFailure> RelayWaiter::open(
    const RelayEndpoint& relay, const std::string& deviceId, std::shared_ptr<const platform::DeviceSigner> key,
    Timing timing) {
    // The relay checks the signature over the id as it reads it: lower case.
    auto id = canonicalDeviceId(deviceId);
    if (!id) return RelayFailure{RelayFailure::Kind::broken, std::nullopt, "keine Geräte-ID: " + deviceId};
    // One deadline covers the dial and both exchanges, the challenge and the proof.
    auto deadline = Clock::now() + timing.connect;
    auto dialled = dial(relay, timing.connect);
    if (auto* failure = std::get_if<RelayFailure>(&dialled)) return *failure;
    auto control = std::move(std::get<std::unique_ptr<TcpConnection>>(dialled));
    std::string raw;
    auto challenge = exchange(*control, waitLine(*id, key->publicKey()), deadline, &raw);
    if (auto* failure = std::get_if<RelayFailure>(&challenge)) return *failure;
    if (std::get<Reply>(challenge).kind != Reply::Kind::challenge) return fromReply(std::get<Reply>(challenge), raw);
    // The signed message is built from the challenge and the id, so it has to use the same
    // canonical id that was sent in waitLine().
    auto signature = key->sign(waitMessage(std::get<Reply>(challenge).value, *id));
    if (!signature) return RelayFailure{RelayFailure::Kind::broken, std::nullopt, "Signatur fehlgeschlagen"};
    auto waiting = exchange(*control, proofLine(*signature), deadline, &raw);
    if (auto* failure = std::get_if<RelayFailure>(&waiting)) return *failure;
    if (std::get<Reply>(waiting).kind != Reply::Kind::waiting) return fromReply(std::get<Reply>(waiting), raw);
    // The handshake's deadlines are still set on the connection; nextSession() sets its own before
    // each read and write.
    return std::unique_ptr<RelayWaiter>(new RelayWaiter(relay, std::move(control), timing));
}

// Ends the control connection for good and passes the failure through, so that nextSession() can
// do both in its return statement. Later calls then fail at once.
RelayFailure RelayWaiter::lose(RelayFailure failure) {
    lost_ = true;
    control_->shutdown();
    return failure;
}

RelayConnection RelayWaiter::nextSession() {
    if (lost_) return RelayFailure{RelayFailure::Kind::unreachable, std::nullopt, "Steuerverbindung beendet"};
    // Empty while the line is merely quiet; set while a PING waits for its answer, to the time by
    // which that must come.
    std::optional<Clock::time_point> pongDue;
    for (;;) {
        // With a `ping` of 30 s and a `pongWithin` of 10 s, a silent relay gets a PING after 30 s
        // and is given up after 40 s.
        auto quietUntil = pongDue ? *pongDue : Clock::now() + timing_.ping;
        control_->setReadDeadline(quietUntil);
        auto line = readLine(*control_);
        if (auto* err = std::get_if<SocketError>(&line)) {
            // A timeout is no failure yet, just the moment to send a PING, unless stop() was
            // called during the wait.
            if (err->kind != SocketError::Kind::timeout || lost_) return lose(fromSocket(*err, "Relay"));
            if (pongDue) return lose({RelayFailure::Kind::timeout, std::nullopt, "keine Antwort auf PING"});
            control_->setWriteDeadline(Clock::now() + timing_.pongWithin);
            if (auto werr = control_->writeAll("PING\n", 5)) return lose(fromSocket(*werr, "Relay"));
            pongDue = Clock::now() + timing_.pongWithin;
            continue;
        }
        auto reply = parseReply(std::get<std::string>(line));
        if (reply.kind == Reply::Kind::pong) {
            // Back to quiet; the next round starts a new `ping` interval.
            pongDue.reset();
            continue;
        }
        // `pongDue` ends with this call. A PONG that arrives later is read by the next call, which
        // only starts its interval again.
        if (reply.kind == Reply::Kind::session) return joinSession(reply.value);
        return lose(fromReply(reply, std::get<std::string>(line)));
    }
}

RelayConnection RelayWaiter::joinSession(const std::string& token) {
    // A failure from here on concerns this one session: `lost_` stays false and the control
    // connection open, so nextSession() can be called again.
    auto dialled = dial(relay_, timing_.connect);
    if (auto* failure = std::get_if<RelayFailure>(&dialled)) return *failure;
    // The join gets a fresh `connect` limit, so dial and join together may take up to twice that
    // time.
    return join(std::move(std::get<std::unique_ptr<TcpConnection>>(dialled)), dataLine(token),
                Clock::now() + timing_.connect);
}

void RelayWaiter::stop() {
    // Set before the shutdown, so that a nextSession() blocked in its read finds it when it wakes.
    // The connection is only shut down, not destroyed, because that call may still be using it.
    lost_ = true;
    control_->shutdown();
}

}  // namespace quorva::relay
