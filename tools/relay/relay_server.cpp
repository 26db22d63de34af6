/*
 * Accepts connections and gives each admitted one a detached thread, which reads the first line
 * and takes one of three paths. A waiting device proves its key and stays listed in waiting_; a
 * connecting sender finds it there, has it told a token over that control connection and blocks in
 * pending_; the device's data connection brings the token, hands over its link and its thread
 * ends. The sender's thread then carries the session to its end. Each stage takes its own count
 * before the handshake count is released. bind must succeed before serve is called.
 */
#include "relay_server.h"

#include <array>
#include <thread>

#include "byte_pump.h"
#include "core/limit_key.h"
#include "platform/borrowed_socket.h"
#include "platform/device_signature.h"
#include "platform/platform.h"

namespace quorva::relay {
namespace {

using platform::Clock;
using platform::SocketError;

constexpr auto lineWriteLimit = std::chrono::seconds(5);
constexpr auto refusalLinger = std::chrono::seconds(2);
// What is kept of a key fingerprint in the log: enough to tell keys apart.
constexpr std::size_t loggedFingerprintDigits = 16;

// True when the whole line went out: writeAll gives back an error, or nothing on success. Each
// line gets its own five seconds.
bool sendLine(RelayLink& link, const std::string& line) {
    link.connection->setWriteDeadline(Clock::now() + lineWriteLimit);
    return !link.connection->writeAll(line.data(), line.size());
}

// Reads and drops what the client still sends until it closes, briefly, so
// that closing our end does not reset the connection before it has read
// the last line.
void lingerUntilClosed(RelayLink& link) {
    // Set once for the whole loop, so a client that keeps sending cannot stretch the two seconds.
    link.connection->setReadDeadline(Clock::now() + refusalLinger);
    std::array<char, 4096> sink{};
    for (;;) {
        auto got = link.connection->readSome(sink.data(), sink.size());
        if (!got.ok() || got.value() == 0) return;
    }
}

std::string shortFingerprint(const std::string& fingerprint) {
    return fingerprint.substr(0, loggedFingerprintDigits);
}

}  // namespace

// The initialisers read options_ and not the parameter, which has been moved from, so options_
// must be declared before the members built from it. By default a 33rd session from one address is
// over its limit of 32, even while the total of 512 still has room.
RelayServer::RelayServer(RelayOptions options)
    : options_(std::move(options)),
      handshakes_(options_.handshakesPerAddress, options_.maxHandshakes, Refusal::addressLimit),
      controls_(options_.controlPerAddress, options_.maxControl, Refusal::addressLimit),
      sessions_(options_.sessionsPerAddress, options_.maxSessions, Refusal::addressLimit),
      // Every device may hold its share; the total is the sessions' own.
      deviceSessions_(options_.sessionsPerDevice, options_.maxSessions, Refusal::deviceLimit),
      waiting_(options_.controlPerDevice),
      totalRate_(options_.rateTotal) {}

// Gives back the error text, or nothing on success. Only then is listener_ set, which serve uses
// without a check.
std::optional<std::string> RelayServer::bind() {
    auto listened = platform::TcpListener::listen(options_.listen, static_cast<int>(options_.port));
    if (auto* err = std::get_if<SocketError>(&listened)) return err->message;
    listener_ = std::get<std::shared_ptr<platform::TcpListener>>(listened);
    return std::nullopt;
}

int RelayServer::port() const { return listener_ ? listener_->port() : 0; }

// A point in time and not a span, so several reads can share one deadline.
Clock::time_point RelayServer::handshakeDeadline() const {
    return Clock::now() + std::chrono::seconds(options_.handshakeSeconds);
}

// Has no way out of its loop. The detached threads rely on that: they use this server through
// their captured pointer and must not outlive it.
void RelayServer::serve() {
    platform::BorrowedSocket door(listener_->handle());
    for (;;) {
        (void)door.waitUntilReady(false, -1);
        // A wake-up can turn out empty; noneWaiting then goes straight back to waiting. After
        // other failures the door may still be ready, and without the pause the loop would spin.
        auto taken = listener_->acceptWaiting();
        if (!taken.connection) {
            // No descriptors left: give the ones in use time to end.
            if (!taken.noneWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto& w = *taken.connection;
        RelayLink link{std::make_unique<platform::TcpConnection>(w.handle), w.handle, w.address, limitKey(w.address)};
        admit(std::move(link));
    }
}

// Counts the connection before it costs a thread. One that is over the limit goes to lingering_,
// whose single thread serves all of those.
void RelayServer::admit(RelayLink link) {
    CountHeld handshake;
    if (auto refused = hold(handshakes_, link.limitKey, handshake)) {
        log_.refusal(*refused, link.limitKey + ", Verbindungsaufbau");
        lingering_.add(std::move(link), *refused);
        return;
    }
    // Copied first, because the lambda takes link by move and the catch below still needs the key.
    auto key = link.limitKey;
    try {
        std::thread([this, l = std::move(link), h = std::move(handshake)]() mutable {
            handle(std::move(l), std::move(h));
        }).detach();
    } catch (const std::system_error&) {
        // The link went with the failed thread's callable; nothing to tell.
        log_.turnedAway("thread", "Kein Thread für eine Verbindung von " + key + " frei");
    }
}

// The read deadline set here is not renewed by serveWait, so the first line and the proof together
// must arrive within it, 10 seconds by default.
void RelayServer::handle(RelayLink link, CountHeld handshake) {
    link.connection->setReadDeadline(handshakeDeadline());
    auto line = readLine(*link.connection);
    // Running out of time is only logged, and kind other gets an answer; any further kind ends the
    // connection without a word.
    if (auto* err = std::get_if<SocketError>(&line)) {
        if (err->kind == SocketError::Kind::timeout)
            log_.turnedAway("handshake-timeout", "Frist für den Verbindungsaufbau abgelaufen (" + link.limitKey + ")");
        // A line without end (or anything that is no line at all) is told why.
        if (err->kind == SocketError::Kind::other) refuse(link, Refusal::badRequest, "Anfrage");
        return;
    }
    auto parsed = parseRequest(std::get<std::string>(line));
    if (auto* refusal = std::get_if<Refusal>(&parsed)) return refuse(link, *refusal, "Anfrage");
    // Refers into parsed, which lives until the path chosen below has returned, so the paths can
    // take the request by reference.
    const auto& request = std::get<Request>(parsed);
    switch (request.kind) {
    case RequestKind::wait:
        return serveWait(std::move(link), request, std::move(handshake));
    case RequestKind::connect:
        return serveConnect(std::move(link), request, std::move(handshake));
    case RequestKind::data:
        // The session's sender holds the counts from here on.
        if (!pending_.deliver(request.token, link)) refuse(link, Refusal::unknownToken, "Datenverbindung");
        return;
    }
}

// Can hold the calling thread for about 7 seconds: up to 5 to write the line and 2 to linger. When
// the line cannot be sent, there is nothing to wait for. The socket stays open until the owner of
// link lets it go.
void RelayServer::refuse(RelayLink& link, Refusal refusal, const std::string& what) {
    log_.refusal(refusal, link.limitKey + ", " + what);
    if (sendLine(link, refusalLine(refusal))) {
        endSending(link.handle);
        lingerUntilClosed(link);
    }
}

// The challenge is random for each connection and part of the signed message together with the
// device id, so an earlier proof does not fit a new connection.
void RelayServer::serveWait(RelayLink link, const Request& request, CountHeld handshake) {
    std::array<std::uint8_t, challengeBytes> raw{};
    if (!platform::secureRandomBytes(raw)) return refuse(link, Refusal::relayFull, "Zufall");
    std::string challenge(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!sendLine(link, "CHALLENGE " + toHex(challenge) + "\n")) return;
    auto line = readLine(*link.connection);  // still by the handshake deadline
    if (std::holds_alternative<SocketError>(line)) return;
    auto signature = parseProof(std::get<std::string>(line));
    if (!signature ||
        !platform::verifyEd25519(request.publicKey, waitMessage(challenge, request.deviceId), *signature))
        return refuse(link, Refusal::proofFailed, "Gerät " + request.deviceId);
    // Taken only after the proof, so a client without the key never uses up a control place.
    CountHeld held;
    auto refused = hold(controls_, link.limitKey, held);
    // Only a full relay may push another connection out; an address at its own limit is refused as
    // it is.
    if (refused == Refusal::relayFull) refused = makeRoomFor(link.limitKey, held);
    if (refused) return refuse(link, *refused, "Steuerverbindung von Gerät " + request.deviceId);
    // Shared, because a sender's thread may still hold the control from waiting_.find while this
    // thread removes it from the list.
    auto control = std::make_shared<ControlLink>();
    control->held = std::move(held);
    control->link = std::move(link);
    control->deviceId = request.deviceId;
    control->fingerprint = keyFingerprintHex(request.publicKey);
    // Sessions draw from the same counter, so a number in the log stands for one control
    // connection or one session, not both.
    control->number = ++numbers_;
    // Listed before it is told, so a sender it tells about itself finds it.
    for (const auto& old : waiting_.add(control)) old->link.connection->shutdown();
    // controls_ counts the connection by now, so it is not uncounted in between.
    handshake.release();
    if (!control->send("WAITING\n", lineWriteLimit)) return waiting_.remove(control.get());
    log_.line("Gerät " + control->deviceId + " wartet (Schlüssel " + shortFingerprint(control->fingerprint) +
              ", Steuerverbindung #" + std::to_string(control->number) + " von " + control->link.address + ")");
    keepWaiting(control);
    // Also reached when add or makeRoomFor shut the connection down from another thread: that ends
    // the read in keepWaiting, and the clean-up stays with this thread.
    waiting_.remove(control.get());
    log_.line("Steuerverbindung #" + std::to_string(control->number) + " beendet");
}

// Takes a place from the address with the most control connections, if that one holds at least two
// more than the newcomer's. With 5 against 3 one moves and both have 4; with 4 against 3 the
// newcomer is refused, since a move would only swap the two and could go back and forth. An
// address that is itself the largest gets nothing this way.
std::optional<Refusal> RelayServer::makeRoomFor(const std::string& limitKey, CountHeld& held) {
    auto largest = controls_.largestHolder();
    if (!largest || largest->second < controls_.heldBy(limitKey) + 2) return Refusal::relayFull;
    auto oldest = waiting_.takeOldestFrom(largest->first);
    // The count is taken before the connection is listed, so the largest holder may have none in
    // waiting_ yet.
    if (!oldest) return Refusal::relayFull;
    // The count changes hands without being released, so no other thread can take the free place
    // in between.
    held = std::move(oldest->held);
    held.moveTo(limitKey);
    oldest->link.connection->shutdown();
    log_.turnedAway("make-room", "Relay voll: Steuerverbindung #" + std::to_string(oldest->number) + " von " +
                                     largest->first + " beendet, um " + limitKey + " Platz zu machen");
    return std::nullopt;
}

// Each PING renews the deadline, so a device pinging every 30 s has 90 s by default before it is
// dropped. Any other line ends the wait. Replies go through control->send, as do the SESSION lines
// that senders' threads write to this same connection.
void RelayServer::keepWaiting(const std::shared_ptr<ControlLink>& control) {
    auto& connection = *control->link.connection;
    for (;;) {
        connection.setReadDeadline(Clock::now() + std::chrono::seconds(options_.controlIdleSeconds));
        auto line = readLine(connection);
        if (std::holds_alternative<SocketError>(line)) return;
        if (std::get<std::string>(line) != "PING" || !control->send("PONG\n", lineWriteLimit)) return;
    }
}

void RelayServer::serveConnect(RelayLink link, const Request& request, CountHeld handshake) {
    auto found = waiting_.find(request.deviceId, request.fingerprint);
    if (auto* refusal = std::get_if<Refusal>(&found)) return refuse(link, *refusal, "Sitzung zu " + request.deviceId);
    auto control = std::get<std::shared_ptr<ControlLink>>(found);
    // Both live until this function returns, so they cover the whole session and not just its
    // start.
    CountHeld session, deviceSession;
    if (auto refused = hold(sessions_, link.limitKey, session)) return refuse(link, *refused, "Sitzung");
    // The key joins id and fingerprint, so two keys that claim the same device id are counted
    // apart.
    if (auto refused = hold(deviceSessions_, control->deviceId + " " + control->fingerprint, deviceSession))
        return refuse(link, *refused, "Sitzung zu " + request.deviceId);
    // Opened before the device hears of it, since its data connection may arrive as soon as
    // SESSION is out.
    auto token = pending_.open();
    if (!token) return refuse(link, Refusal::relayFull, "Sitzung");
    // When the line fails, the await with a deadline of now does not wait; it is there to take the
    // token out of the map again.
    if (!control->send("SESSION " + *token + "\n", lineWriteLimit)) {
        (void)pending_.await(*token, Clock::now());
        return refuse(link, Refusal::notWaiting, "Sitzung zu " + request.deviceId);
    }
    // A fresh deadline: the device gets the full handshake time from here, whatever the sender has
    // used up.
    auto data = pending_.await(*token, handshakeDeadline());
    if (!data) return refuse(link, Refusal::deviceTimeout, "Sitzung zu " + request.deviceId);
    // Both sides must hear JOINED before the first byte is passed on. If either line fails, both
    // links close on return.
    if (!sendLine(*data, "JOINED\n") || !sendLine(link, "JOINED\n")) return;
    // Given back before the long part, so running sessions do not fill the places for handshakes.
    handshake.release();
    runSession(std::move(link), std::move(*data), control->deviceId);
}

void RelayServer::runSession(RelayLink sender, RelayLink data, const std::string& deviceId) {
    auto number = std::to_string(++numbers_);
    log_.line("Sitzung #" + number + ": " + sender.address + " -> Gerät " + deviceId + " (Daten von " + data.address +
              ")");
    // Lives on this stack while settings points to it, so the pumping must be over when
    // joinStreams returns. Both directions share it.
    RateLimiter sessionRate(options_.rateSession);
    PumpSettings settings;
    // KiB to bytes: the default 64 becomes 65536, for each direction.
    settings.bufferBytes = static_cast<std::size_t>(options_.bufferKiB) << 10;
    settings.idle = std::chrono::seconds(options_.idleSeconds);
    settings.sessionRate = sessionRate.limits() ? &sessionRate : nullptr;
    settings.totalRate = totalRate_.limits() ? &totalRate_ : nullptr;
    // The order of the arguments fixes the log line below: sender is A and data is B, so towardsB
    // counts the bytes to the device.
    auto moved = joinStreams(sender, data, settings);
    log_.line("Sitzung #" + number + " beendet: " + std::to_string(moved.towardsB) + " Bytes zum Gerät, " +
              std::to_string(moved.towardsA) + " Bytes zum Sender" + (moved.idle ? " (untätig)" : ""));
}

}  // namespace quorva::relay
