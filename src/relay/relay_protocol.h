// The relay's wire protocol, spoken by the relay (tools/relay) and by
// clients (relay_client.h). Every message before the join is one line of
// printable ASCII ending in "\n", at most maxLineBytes long; binary values
// are lower-case hex. Version 1:
//
//   device, control connection:
//     -> QRELAY1 WAIT <device-uuid> <public-key, 64 hex>
//     <- CHALLENGE <32 random bytes, 64 hex>
//     -> PROOF <Ed25519 signature of waitMessage(challenge, uuid), 128 hex>
//     <- WAITING                        (or ERR, then the relay closes)
//     <- SESSION <token, 32 hex>        (a sender asks; any time later)
//     -> PING   <- PONG                 (the device keeps the line alive)
//   device, data connection for one announced session:
//     -> QRELAY1 DATA <token>
//     <- JOINED                          then raw bytes to and from the sender
//   sender:
//     -> QRELAY1 CONNECT <device-uuid> <SHA-256 of the pinned key, 64 hex, or "-">
//     <- JOINED                          then raw bytes to and from the device
//   any step may instead get
//     <- ERR <code> <word>               and the relay closes the connection.
//
// Who reaches whom: a waiting slot is the pair (device id, proven key). A
// request that names a fingerprint reaches only a device that proved that
// very key under that id. A request with "-" reaches a device only when
// exactly one proven key waits under the id; with none it is `notWaiting`,
// with several `ambiguousDevice`. So whoever waits under another's id with
// a key of its own never receives a sender that pinned the real key, and a
// sender without a pin is never silently handed to one of two claimants.
//
// After JOINED the relay never reads the bytes; the two ends run TLS 1.3
// with their pinned keys through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/socket.h"

namespace quorva::relay {

inline constexpr std::string_view protocolTag = "QRELAY1";
inline constexpr std::size_t maxLineBytes = 512;
inline constexpr std::size_t challengeBytes = 32;
inline constexpr std::size_t tokenBytes = 16;
inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t signatureBytes = 64;
inline constexpr std::size_t fingerprintHexDigits = 64;

// Why the relay turned a request away; the number is on the wire.
enum class Refusal {
    badRequest = 400,       // malformed line, unknown request
    proofFailed = 401,      // the signature does not match the key shown
    notWaiting = 404,       // no device (with that key) waits here
    deviceTimeout = 408,    // the device did not open its data connection in time
    ambiguousDevice = 409,  // several keys wait under the id and the request names none
    unknownToken = 410,     // a data connection for a session that is not (or no longer) pending
    addressLimit = 429,     // the source address holds its share already
    deviceLimit = 430,      // the device holds its share of sessions already
    relayFull = 503,        // the relay holds all it may
    badVersion = 505,       // a protocol version this relay does not speak
};

// The word that follows the number on the wire and in the relay's log.
std::string_view refusalWord(Refusal refusal);
std::optional<Refusal> refusalFromNumber(int number);
std::string refusalLine(Refusal refusal);

enum class RequestKind { wait, connect, data };

// The first line of a connection to the relay, decoded.
struct Request {
    RequestKind kind = RequestKind::connect;
    std::string deviceId;     // wait, connect: lower-case UUID text
    std::string publicKey;    // wait: raw 32 bytes
    std::string fingerprint;  // connect: 64 hex digits, empty for "-"
    std::string token;        // data: 32 hex digits
};

// `line` without its "\n".
std::variant<Request, Refusal> parseRequest(std::string_view line);

std::string waitLine(std::string_view deviceId, std::string_view publicKey);
std::string connectLine(std::string_view deviceId, std::string_view fingerprintHex);
std::string dataLine(std::string_view token);
std::string proofLine(std::string_view signature);
// The signature of a PROOF line, raw; none when the line is not one.
std::optional<std::string> parseProof(std::string_view line);

// What a device signs to wait: a fixed label that no other signature of the
// device key starts with, the relay's challenge and the id it claims.
std::string waitMessage(std::string_view challenge, std::string_view deviceId);

// A line from the relay to a client, decoded.
struct Reply {
    enum class Kind { challenge, waiting, session, pong, joined, refused, unknown } kind = Kind::unknown;
    std::string value;  // challenge: raw bytes; session: the token
    std::optional<Refusal> refusal;
};
Reply parseReply(std::string_view line);

// The fingerprint pins and requests name: SHA-256 of the raw key, hex.
std::string keyFingerprintHex(std::string_view publicKey);

std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex, std::size_t bytes);
// A UUID in its 8-4-4-4-12 text form, lower-cased; none otherwise.
std::optional<std::string> canonicalDeviceId(std::string_view text);

// One line, byte by byte so nothing after it is taken from the stream;
// without its "\n". Fails at the connection's read deadline, at the end of
// the stream, or when the line runs past maxLineBytes.
std::variant<std::string, platform::SocketError> readLine(platform::TcpConnection& connection);

}  // namespace quorva::relay
