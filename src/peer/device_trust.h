// Which devices this one knows by key: trust on first use, then pinning.
// The first encrypted contact with a device records its UUID, name and
// public key in ".trusted_devices.json" in the storage folder; from then on
// the same UUID with another key is refused until the user forgets the
// device. Also remembers, per address, whether a peer speaks TLS, so that a
// peer once met encrypted is never dialled in plain packets again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/damaged_files.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace quorva {

class ActivityLog;
class Broker;

struct KnownDevice {
    std::string uuid;
    std::string name;
    std::string publicKey;  // raw bytes
    std::string endpoint;   // where it was last met
    bool verified = false;
    bool autoAccept = false;
    std::int64_t lastSeen = 0;
    // Not stored: the comparison code of this run's first contact, and a
    // refused key that differs from the pinned one.
    std::string comparisonCode;
    std::string offeredKey;
};

// What the approval dialog says of a request's sender.
struct SenderStanding {
    bool encrypted = false;
    std::string state;  // "neu", "verifiziert", "Schlüssel geändert", "" for a plain sender
    bool autoAccept = false;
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

    // After a finished handshake with the device at `endpoint`: pins it on
    // first contact, refuses a known UUID with another key (log line and
    // "device_key_changed" event). False: close the connection.
    bool admit(const platform::TcpConnection& conn, const std::string& endpoint);
    // A packet's sender UUID on an encrypted connection must be the one
    // its certificate names.
    static bool senderMatches(const platform::TcpConnection& conn, const std::optional<std::string>& senderUUID);
    // Keeps the name a pinned device now goes by; a sender in plain packets
    // is listed (not stored) as unencrypted.
    void noteSender(const platform::TcpConnection& conn, const std::string& name,
                    const std::optional<std::string>& senderUUID);
    SenderStanding standingOf(const platform::TcpConnection& conn) const;

    // Dialling: has the peer at `endpoint` spoken TLS before, or been found
    // to speak plain packets only?
    bool knownEncrypted(const std::string& endpoint) const;
    bool knownPlain(const std::string& endpoint) const;
    void notePlain(const std::string& endpoint);

    // The "/api/devices" list.
    std::string listJson() const;
    enum class Change { done, unknown, notVerified };
    Change verify(const std::string& uuid);
    Change forget(const std::string& uuid);
    Change setAutoAccept(const std::string& uuid, bool on);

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

    std::filesystem::path folder_;
    ActivityLog& log_;
    Broker& broker_;
    std::shared_ptr<platform::TlsIdentity> identity_;
    std::string identityProblem_;
    std::optional<DamagedFile> damaged_;

    mutable std::mutex mutex_;
    std::vector<KnownDevice> devices_;
    std::set<std::string> encryptedEndpoints_;
    std::set<std::string> plainEndpoints_;
    // Senders met in plain packets only, by UUID (or name), for the list.
    std::map<std::string, std::pair<std::string, std::int64_t>> plainSenders_;
};

// The six-digit comparison code written as "123 456".
std::string spacedCode(const std::string& code);

}  // namespace quorva
