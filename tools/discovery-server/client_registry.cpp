#include "client_registry.h"

#include <algorithm>
#include <iterator>

#include "core/limit_key.h"

namespace quorva {

bool withinSizeLimits(const RegisterPayload& r) {
    const std::string* texts[] = {&r.GroupID, &r.Peer.ID, &r.Peer.Name, &r.Peer.IP, &r.Peer.LocalIP};
    if (std::any_of(std::begin(texts), std::end(texts), [](const auto* t) { return t->size() > maxRegistrationText; }))
        return false;
    std::size_t clientBytes = 0;
    for (const auto& name : r.Peer.Clients) {
        if (name.size() > maxRegistrationText) return false;
        clientBytes += name.size();
    }
    return r.Peer.Clients.size() <= maxRegistrationClients && clientBytes <= maxRegistrationClientBytes;
}

ClientRegistry::ClientRegistry(Limits limits)
    : limits_(limits),
      ids_(std::max<std::size_t>(limits.perAddress, 1), std::max<std::size_t>(limits.total, 1)),
      networks_(std::max<std::size_t>(limits.perNetwork, 1), std::max<std::size_t>(limits.total, 1)) {}

const ClientRegistry::Entry* ClientRegistry::find(const std::string& id) const {
    auto group = groupOf_.find(id);
    if (group == groupOf_.end()) return nullptr;
    return &groups_.at(group->second).at(id);
}

ClientRegistry::Verdict ClientRegistry::admit(const std::string& group, const std::string& id,
                                              const std::string& source, Clock::time_point now) {
    evictExpired(now);
    const Entry* known = find(id);
    if (known && known->owner != source) return Verdict::claimed;
    const bool staysInGroup = known && groupOf_.at(id) == group;
    if (auto g = groups_.find(group); !staysInGroup && g != groups_.end() && g->second.size() >= limits_.perGroup)
        return Verdict::groupFull;
    if (known) return Verdict::accepted;
    if (ids_.heldBy(limitKey(source)) >= limits_.perAddress) return Verdict::addressFull;
    if (networks_.heldBy(networkKey(source)) >= limits_.perNetwork) return Verdict::networkFull;
    if (ids_.held() >= limits_.total && !giveWayTo(source)) return Verdict::full;
    return Verdict::accepted;
}

std::optional<std::string> ClientRegistry::giveWayTo(const std::string& source) const {
    // Only an address that would still hold more than the newcomer gives way.
    const std::size_t room = ids_.heldBy(limitKey(source)) + 1;
    const Held* fullest = nullptr;
    const Held* fullestUnchecked = nullptr;
    for (const auto& [key, held] : byKey_) {
        if (held.all.size() <= room) continue;
        if (!fullest || held.all.size() > fullest->all.size()) fullest = &held;
        if (!held.unchecked.empty() && (!fullestUnchecked || held.all.size() > fullestUnchecked->all.size()))
            fullestUnchecked = &held;
    }
    if (fullestUnchecked) return fullestUnchecked->unchecked.begin()->second;
    if (fullest) return fullest->all.begin()->second;
    return std::nullopt;
}

ClientRegistry::Verdict ClientRegistry::store(const std::string& group, DiscoveredPeer peer,
                                              const std::string& source, Clock::time_point now) {
    if (auto verdict = admit(group, peer.ID, source, now); verdict != Verdict::accepted) return verdict;
    QuotaTicket counted, network;
    bool same = false;
    if (auto known = groupOf_.find(peer.ID); known != groupOf_.end()) {
        // An update by its owner, maybe into another group: a client
        // belongs to one group at a time.
        auto& members = groups_.at(known->second);
        auto entry = members.find(peer.ID);
        // The entry goes: compared without its time, it tells whether the
        // group's list changes.
        entry->second.peer.LastSeen = peer.LastSeen;
        same = known->second == group && entry->second.peer == peer;
        bySeen_.erase({entry->second.seen, peer.ID});
        unindex(peer.ID, entry->second);
        counted = std::move(entry->second.counted);
        network = std::move(entry->second.network);
        members.erase(entry);
        if (!same) changed(known->second);
        // Left empty unless it is filled again just below.
        if (members.empty() && known->second != group) {
            generations_.erase(known->second);
            groups_.erase(known->second);
        }
    } else {
        if (ids_.held() >= limits_.total)
            if (auto gone = giveWayTo(source)) remove(*gone);
        auto grant = takeTicket(ids_, limitKey(source));
        if (grant.refusal == AddressQuota::Refusal::address) return Verdict::addressFull;
        if (grant.refusal == AddressQuota::Refusal::total) return Verdict::full;
        auto inNetwork = takeTicket(networks_, networkKey(source));
        if (inNetwork.refusal != AddressQuota::Refusal::none) return Verdict::networkFull;
        counted = std::move(grant.ticket);
        network = std::move(inNetwork.ticket);
    }
    const std::string id = peer.ID;
    groupOf_[id] = group;
    auto& entry = groups_[group].insert_or_assign(id, Entry{std::move(peer), now, source, std::move(counted),
                                                            std::move(network)}).first->second;
    bySeen_.emplace(now, id);
    index(id, entry);
    if (!same) changed(group);
    return Verdict::accepted;
}

void ClientRegistry::index(const std::string& id, const Entry& entry) {
    auto& held = byKey_[limitKey(entry.owner)];
    held.all.emplace(entry.seen, id);
    if (!entry.peer.IsBidirectional) held.unchecked.emplace(entry.seen, id);
}

void ClientRegistry::unindex(const std::string& id, const Entry& entry) {
    auto it = byKey_.find(limitKey(entry.owner));
    if (it == byKey_.end()) return;
    it->second.all.erase({entry.seen, id});
    it->second.unchecked.erase({entry.seen, id});
    if (it->second.all.empty()) byKey_.erase(it);
}

void ClientRegistry::remove(const std::string& id) {
    auto group = groupOf_.find(id);
    if (group == groupOf_.end()) return;
    auto members = groups_.find(group->second);
    auto entry = members->second.find(id);
    bySeen_.erase({entry->second.seen, id});
    unindex(id, entry->second);
    members->second.erase(entry);
    changed(group->second);
    if (members->second.empty()) {
        groups_.erase(members);
        generations_.erase(group->second);
    }
    groupOf_.erase(group);
}

std::uint64_t ClientRegistry::listGeneration(const std::string& group, Clock::time_point now) {
    evictExpired(now);
    auto it = generations_.find(group);
    return it == generations_.end() ? 0 : it->second;
}

std::vector<DiscoveredPeer> ClientRegistry::members(const std::string& group, Clock::time_point now) {
    evictExpired(now);
    std::vector<DiscoveredPeer> list;
    if (auto it = groups_.find(group); it != groups_.end())
        for (const auto& [id, entry] : it->second) list.push_back(entry.peer);
    return list;
}

std::vector<std::pair<std::string, std::vector<DiscoveredPeer>>> ClientRegistry::all(Clock::time_point now) {
    evictExpired(now);
    std::vector<std::pair<std::string, std::vector<DiscoveredPeer>>> list;
    for (const auto& [name, group] : groups_) {
        auto& members = list.emplace_back(name, std::vector<DiscoveredPeer>{}).second;
        for (const auto& [id, entry] : group) members.push_back(entry.peer);
    }
    return list;
}

void ClientRegistry::evictExpired(Clock::time_point now) {
    while (!bySeen_.empty() && now - bySeen_.begin()->first > limits_.expiry) {
        const std::string id = bySeen_.begin()->second;
        remove(id);
    }
}

}  // namespace quorva
