// Which devices this one knows by key: trust on first use, then pinning.
// The first completed exchange with a device over TLS records its UUID,
// name and public key in ".trusted_devices.json" in the storage folder.
// From then on another key under that UUID is refused once the user has
// verified the device, and held as a dispute for the user to settle while
// not. A pinned device is dialled in TLS only and must show its key; a peer
// that cut a first handshake is remembered as one that speaks plain packets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/damaged_files.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace quorva {

class ActivityLog;
class Broker;

// Where a device stands with this one. The page gets stableCode(), the log
// and the dashboard germanWord().
enum class DeviceState {
    fresh,       // pinned at first contact, its code not confirmed yet
    verified,    // the user confirmed the comparison code
    keyChanged,  // verified, and now another key shows up under its id: refused
    disputed,    // not verified, and a second key shows up under its id: the user chooses
};
std::string_view stableCode(DeviceState state);
std::string_view germanWord(DeviceState state);

struct KnownDevice {
    std::string uuid;
    std::string name;
    std::string publicKey;  // raw bytes
    std::string endpoint;   // where it last proved its key when dialled
    bool verified = false;
    bool autoAccept = false;
    std::int64_t lastSeen = 0;
    // Not stored: the comparison code of this run's first contact, and a
    // key that differs from the pinned one.
    std::string comparisonCode;
    std::string offeredKey;
};

// What the approval dialog says of a request's sender.
struct SenderStanding {
    bool encrypted = false;
    DeviceState state = DeviceState::fresh;
    bool autoAccept = false;
    // Plain packets that claim a pinned device's id: that device's name.
    std::string impersonates;
};

// Why a dialled peer is not the device the send names.
enum class DialRefusal {
    none,
    noDevice,     // its certificate names no device
    otherDevice,  // it is another device
    keyMismatch,  // the device's id with a key other than its verified one
    keyConflict,  // two keys are known for the device and the user has not chosen
};

class DeviceTrust {
public:
    DeviceTrust(std::filesystem::path folder, ActivityLog& log, Broker& broker);

    // Loads or makes this device's key; a key that cannot be read leaves
    // the device without encryption (said in the log and in the status).
    void loadIdentity(const std::string& deviceUUID);
    const platform::TlsIdentity* identity() const { return identity_.get(); }
    // The fingerprint, or why there is no key, for the log.
    void logIdentity() const;
    std::string ownFingerprint() const;
    const std::string& identityProblem() const { return identityProblem_; }

    // After a finished handshake on an accepted connection. Refuses a
    // certificate that names no device and a verified device's id with
    // another key (log line and "device_key_changed" event); a second key
    // for a device that is not verified is admitted and held as a dispute
    // for the user to settle. Pins nothing: a device is pinned once it has
    // completed an exchange (noteSender). False: close the connection.
    bool admit(const platform::TcpConnection& conn);
    // After a finished handshake on a connection this device opened for a
    // send to `deviceUUID` (empty: to whoever answers at `endpoint`).
    DialRefusal admitDialled(const platform::TcpConnection& conn, const std::string& deviceUUID,
                             const std::string& endpoint);
    // A packet's sender UUID on an encrypted connection must be the one
    // its certificate names.
    static bool senderMatches(const platform::TcpConnection& conn, const std::optional<std::string>& senderUUID);
    // A request came in: pins a device met for the first time, keeps the
    // name a pinned device now goes by; a sender in plain packets is listed
    // (not stored) as unencrypted, or as an impostor when it claims a
    // pinned device's id.
    void noteSender(const platform::TcpConnection& conn, const std::string& name,
                    const std::optional<std::string>& senderUUID);
    // The receiver of a send answered on `conn`, dialled at `endpoint`.
    void noteReply(const platform::TcpConnection& conn, const std::string& name, const std::string& endpoint);
    SenderStanding standingOf(const platform::TcpConnection& conn, const std::optional<std::string>& senderUUID) const;

    // Dialling. A pinned device is met in TLS only; where it last proved
    // its key is tried first.
    bool isPinned(const std::string& uuid) const;
    std::string provenEndpoint(const std::string& uuid) const;
    // For sends that name no device: has a pinned device been met at
    // `endpoint`?
    bool knownEncryptedAt(const std::string& endpoint) const;
    // Has the peer (a device id, or an endpoint for sends that name none)
    // cut a first handshake, as classic clients do?
    bool knownPlain(const std::string& key) const;
    void notePlain(const std::string& key, const std::string& endpoint);

    // The "/api/devices" list.
    std::string listJson() const;
    enum class Change { done, unknown, notVerified };
    Change verify(const std::string& uuid);
    Change forget(const std::string& uuid);
    Change setAutoAccept(const std::string& uuid, bool on);
    // Settles a dispute: the key with `fingerprint` stays, unconfirmed.
    Change keepKey(const std::string& uuid, const std::string& fingerprint);

    std::filesystem::path file() const { return folder_ / ".trusted_devices.json"; }
    // The list as found at start when it was damaged: kept aside, the
    // devices that could be read taken over; for the caller to report.
    const std::optional<DamagedFile>& damagedFile() const { return damaged_; }

private:
    void load();
    Status save() const;  // under mutex_
    void saveAndReport() const;
    KnownDevice* find(const std::string& uuid);
    const KnownDevice* find(const std::string& uuid) const;
    // Under mutex_: a device met for the first time, pinned unconfirmed.
    KnownDevice& pin(const platform::TcpConnection& conn, const std::string& uuid);
    // Under mutex_ (released inside): another key for a pinned device.
    void otherKeyShown(std::unique_lock<std::mutex>& lock, KnownDevice& known, const std::string& key,
                       const std::string& host);

    std::filesystem::path folder_;
    ActivityLog& log_;
    Broker& broker_;
    std::shared_ptr<platform::TlsIdentity> identity_;
    std::string identityProblem_;
    std::optional<DamagedFile> damaged_;

    mutable std::mutex mutex_;
    std::vector<KnownDevice> devices_;
    std::set<std::string> plainPeers_;
    std::map<std::string, std::string> plainEndpoints_;  // key -> endpoint, for the list
    // Senders met in plain packets only, by UUID (or name), for the list.
    struct PlainSender {
        std::string address;
        std::int64_t lastSeen = 0;
        std::string impersonates;  // the pinned device whose id it claims
    };
    std::map<std::string, PlainSender> plainSenders_;
};

// The six-digit comparison code written as "123 456".
std::string spacedCode(const std::string& code);

}  // namespace quorva
