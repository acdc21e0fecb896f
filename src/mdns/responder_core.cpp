#include "mdns/responder_core.hpp"

#include <algorithm>
#include <utility>

namespace vemro::mdns {

namespace {

using platform::SocketAddress;

// Probes: three, 250 ms apart, the first within 250 ms of the start. After
// 15 conflicts within 10 s, a responder waits 5 s between tries.
constexpr int kProbes = 3;
constexpr std::uint64_t kProbeGapMs = 250;
constexpr std::uint64_t kTieRetryMs = 1000;
constexpr std::size_t kConflictBurst = 15;
constexpr std::uint64_t kConflictWindowMs = 10'000;
constexpr std::uint64_t kConflictPauseMs = 5000;
// Gaps after the first, second and third announcement on an interface.
constexpr std::uint64_t kAnnouncementGapsMs[] = {1000, 2000};
constexpr int kAnnouncements = 3;
// A record is multicast at most once a second on one interface.
constexpr std::uint64_t kMulticastSpacingMs = 1000;
// Answers with shared records wait, so that several responders do not
// answer at the same instant; a query whose known answers continue in
// further packets waits longer for them.
constexpr std::uint64_t kSharedDelayMinMs = 20;
constexpr std::uint64_t kSharedDelayMaxMs = 120;
constexpr std::uint64_t kTruncatedDelayMinMs = 400;
constexpr std::uint64_t kTruncatedDelayMaxMs = 500;
// Answers waiting for their time; beyond this many, a flood of queries
// gets no more until some have gone.
constexpr std::size_t kMaxPending = 256;
// Lifetime cap of answers to legacy resolvers, which keep no mDNS cache.
constexpr std::uint32_t kLegacyTtl = 10;

bool is_multicast(const SocketAddress& address) {
  return address.family == SocketAddress::Family::V4 ? (address.bytes[0] & 0xF0) == 0xE0 : address.bytes[0] == 0xFF;
}

bool is_loopback(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::V4) return address.bytes[0] == 127;
  return address == SocketAddress::loopback_v6(address.port);
}

bool is_link_local_v6(const SocketAddress& address) {
  return address.family == SocketAddress::Family::V6 && address.bytes[0] == 0xFE && (address.bytes[1] & 0xC0) == 0x80;
}

// Only peers on the link are answered: a datagram sent to the group
// cannot come from further away, and one sent to our own address must
// come from this host or from the interface's own networks.
bool from_link(const Link& link, const Incoming& datagram) {
  if (is_multicast(datagram.destination)) return true;
  if (is_loopback(datagram.source) || is_link_local_v6(datagram.source)) return true;
  return std::any_of(link.addresses.begin(), link.addresses.end(),
                     [&](const auto& entry) { return entry.same_network(datagram.source); });
}

bool shared_record(const ResourceRecord& record) { return record.type == rtype::PTR; }

bool contains(const std::vector<ResourceRecord>& list, const ResourceRecord& record) {
  return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.same_record(record); });
}

// The asker lists the record with at least half its lifetime left.
bool known_to_asker(const Message& query, const ResourceRecord& record) {
  return std::any_of(query.answers.begin(), query.answers.end(),
                     [&](const auto& known) { return known.same_record(record) && known.ttl >= record.ttl / 2; });
}

std::vector<std::uint16_t> types_at(const std::vector<ResourceRecord>& records, const DnsName& name) {
  std::vector<std::uint16_t> types;
  for (const auto& record : records) {
    if (record.name == name && std::find(types.begin(), types.end(), record.type) == types.end()) {
      types.push_back(record.type);
    }
  }
  std::sort(types.begin(), types.end());
  return types;
}

ResourceRecord nsec_for(const std::vector<ResourceRecord>& records, const DnsName& name, std::uint32_t ttl) {
  return {name, rtype::NSEC, kClassIn, true, ttl, NsecData{name, types_at(records, name)}};
}

// `base` followed by `suffix`, `base` cut (on a UTF-8 character boundary)
// so that the whole fits in a label.
std::string fit_label(std::string base, const std::string& suffix) {
  const std::size_t room = kMaxLabelBytes - suffix.size();
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + suffix;
}

// Records compared as two responders probing at once compare them: by
// class, type, then data bytes.
bool record_before(const ResourceRecord& a, const ResourceRecord& b) {
  if (a.rclass != b.rclass) return a.rclass < b.rclass;
  if (a.type != b.type) return a.type < b.type;
  return record_data_bytes(a.data) < record_data_bytes(b.data);
}

// -1, 0 or 1 as the set `a` comes before, equals or comes after `b`.
int compare_sets(std::vector<ResourceRecord> a, std::vector<ResourceRecord> b) {
  std::sort(a.begin(), a.end(), record_before);
  std::sort(b.begin(), b.end(), record_before);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (record_before(a[i], b[i])) return -1;
    if (record_before(b[i], a[i])) return 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

SocketAddress group_address(SocketAddress::Family family) {
  if (family == SocketAddress::Family::V4) return SocketAddress::v4({224, 0, 0, 251}, kPort);
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0xFF;
  bytes[1] = 0x02;
  bytes[15] = 0xFB;
  return SocketAddress::v6(bytes, kPort);
}

ResponderCore::ResponderCore(Service service, std::uint64_t seed)
    : service_(std::move(service)),
      instance_label_(service_.instance.labels.front()),
      host_label_(service_.host.labels.front()),
      random_(seed) {}

ResponderCore::LinkState* ResponderCore::find_link(std::uint32_t index) {
  auto found = std::find_if(links_.begin(), links_.end(), [&](const auto& s) { return s.link.index == index; });
  return found == links_.end() ? nullptr : &*found;
}

void ResponderCore::set_links(const std::vector<Link>& links, std::uint64_t now_ms) {
  std::vector<LinkState> next;
  for (const auto& link : links) {
    LinkState* known = find_link(link.index);
    if (known != nullptr && known->link == link) {
      next.push_back(std::move(*known));
      continue;
    }
    LinkState state;
    state.link = link;
    state.records = service_records(service_, link.addresses);
    // Names still being probed are announced once they are ours.
    state.announcements_left = probing_ ? 0 : kAnnouncements;
    state.next_announcement_ms = now_ms;
    next.push_back(std::move(state));
  }
  links_ = std::move(next);
  std::erase_if(pending_, [&](const Pending& p) { return find_link(p.link_index) == nullptr; });
  if (probing_ && !probing_->next_ms && !links_.empty()) {
    probing_->next_ms = now_ms + std::uniform_int_distribution<std::uint64_t>(0, kProbeGapMs)(random_);
  }
}

void ResponderCore::start_probing(std::uint64_t at_ms) {
  probing_ = Probing{0, at_ms};
  for (auto& state : links_) state.announcements_left = 0;
  pending_.clear();
}

void ResponderCore::rebuild_records() {
  for (auto& state : links_) {
    state.records = service_records(service_, state.link.addresses);
    state.multicast_log.clear();
  }
}

void ResponderCore::probe(std::vector<Outgoing>& out) {
  for (auto& state : links_) {
    // Who else holds these names, and what we propose to hold under them.
    Message query;
    const bool first = probing_->sent == 0;
    query.questions = {{service_.instance, rtype::ANY, kClassIn, first}, {service_.host, rtype::ANY, kClassIn, first}};
    for (const auto& record : state.records) {
      if (record.name == service_.instance || record.name == service_.host) {
        query.authorities.push_back(record);
        query.authorities.back().cache_flush = false;
      }
    }
    const auto bytes = write_message(query);
    for (const Family family : {Family::V4, Family::V6}) {
      if (family == Family::V4 ? state.link.ipv4 : state.link.ipv6) {
        out.push_back({bytes, group_address(family), state.link.index});
      }
    }
  }
}

ResponderCore::Conflict ResponderCore::conflicts(const Message& message) const {
  Conflict conflict;
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& record : *section) {
      // A goodbye gives a name up; it takes nothing from us.
      if (record.ttl == 0) continue;
      const bool instance = record.name == service_.instance;
      const bool host = record.name == service_.host;
      if ((!instance && !host) || ours(record) || !holds_type(record.name, record.type)) continue;
      conflict.instance = conflict.instance || instance;
      conflict.host = conflict.host || host;
    }
  }
  return conflict;
}

bool ResponderCore::ours(const ResourceRecord& record) const {
  // Any interface counts: two interfaces on one link hear each other.
  return std::any_of(links_.begin(), links_.end(),
                     [&](const LinkState& state) { return contains(state.records, record); });
}

bool ResponderCore::holds_type(const DnsName& name, std::uint16_t type) const {
  return std::any_of(links_.begin(), links_.end(), [&](const LinkState& state) {
    return std::any_of(state.records.begin(), state.records.end(),
                       [&](const auto& r) { return r.type == type && r.name == name; });
  });
}

bool ResponderCore::loses_tie(const LinkState& state, const Message& probe) const {
  for (const DnsName* name : {&service_.instance, &service_.host}) {
    std::vector<ResourceRecord> theirs;
    for (const auto& record : probe.authorities) {
      if (record.name == *name) theirs.push_back(record);
    }
    // No claim on the name, or our own probe heard back.
    if (theirs.empty() || std::all_of(theirs.begin(), theirs.end(), [&](const auto& r) { return ours(r); })) continue;
    std::vector<ResourceRecord> mine;
    for (const auto& record : state.records) {
      if (record.name == *name) mine.push_back(record);
    }
    if (compare_sets(mine, theirs) < 0) return true;
  }
  return false;
}

void ResponderCore::rename(Conflict conflict, std::uint64_t now_ms) {
  if (conflict.instance) {
    ++instance_renames_;
    const std::string label = fit_label(instance_label_, " (" + std::to_string(instance_renames_ + 1) + ")");
    service_.instance = *prepend_label(label, service_.type);
  }
  if (conflict.host) {
    ++host_renames_;
    service_.host.labels.front() = fit_label(host_label_, "-" + std::to_string(host_renames_ + 1));
  }
  rebuild_records();
  std::erase_if(conflict_times_, [&](std::uint64_t at) { return now_ms - at >= kConflictWindowMs; });
  conflict_times_.push_back(now_ms);
  start_probing(now_ms + (conflict_times_.size() >= kConflictBurst ? kConflictPauseMs : 0));
}

Message ResponderCore::answers_for(const LinkState& state, const Message& query) const {
  const auto& records = state.records;
  Message response;
  response.flags = flag::Response | flag::Authoritative;
  auto add = [&](std::vector<ResourceRecord>& section, const ResourceRecord& record) {
    if (contains(response.answers, record) || contains(response.additionals, record)) return;
    if (known_to_asker(query, record)) return;
    section.push_back(record);
  };
  for (const auto& question : query.questions) {
    if (question.qclass != kClassIn && question.qclass != kClassAny) continue;
    bool named = false;
    for (const auto& record : records) {
      if (!(record.name == question.name)) continue;
      named = true;
      if (question.type == rtype::ANY || question.type == record.type) add(response.answers, record);
    }
    // A name that is ours alone but lacks the asked type: say so, so that
    // the asker need not wait for an answer that never comes.
    const bool owned = question.name == service_.instance || question.name == service_.host;
    const auto types = types_at(records, question.name);
    if (named && owned && question.type != rtype::ANY &&
        std::find(types.begin(), types.end(), question.type) == types.end()) {
      const auto ttl = question.name == service_.host ? kHostRecordTtl : kOtherRecordTtl;
      add(response.answers, nsec_for(records, question.name, ttl));
    }
  }
  // What the asker will want next: the instance's SRV and TXT after its
  // PTR, the host's addresses after the SRV, the other family's addresses
  // after one family's.
  bool want_instance = false;
  bool want_addresses = false;
  for (const auto& record : response.answers) {
    if (record.type == rtype::PTR && std::get<PtrData>(record.data).target == service_.instance) want_instance = true;
    if (record.type == rtype::SRV || record.type == rtype::A || record.type == rtype::AAAA) want_addresses = true;
  }
  if (want_instance) {
    want_addresses = true;
    for (const auto& record : records) {
      if (record.name == service_.instance) add(response.additionals, record);
    }
  }
  if (want_addresses) {
    for (const auto& record : records) {
      if (record.name == service_.host) add(response.additionals, record);
    }
    const auto types = types_at(records, service_.host);
    if (types.size() == 1) add(response.additionals, nsec_for(records, service_.host, kHostRecordTtl));
  }
  return response;
}

bool ResponderCore::multicast_recently(const LinkState& state, Family family, const ResourceRecord& record,
                                       std::uint64_t within_ms, std::uint64_t now_ms) {
  return std::any_of(state.multicast_log.begin(), state.multicast_log.end(), [&](const Sent& sent) {
    return sent.family == family && sent.record.same_record(record) && now_ms - sent.at_ms < within_ms;
  });
}

void ResponderCore::log_multicast(LinkState& state, Family family, const ResourceRecord& record, std::uint64_t now_ms) {
  auto found = std::find_if(state.multicast_log.begin(), state.multicast_log.end(),
                            [&](const Sent& sent) { return sent.family == family && sent.record.same_record(record); });
  if (found != state.multicast_log.end()) {
    found->at_ms = now_ms;
  } else {
    state.multicast_log.push_back({record, family, now_ms});
  }
}

void ResponderCore::receive(const Incoming& datagram, std::uint64_t now_ms) {
  auto message = parse_message(datagram.bytes);
  if (!message || (message->flags & (flag::OpcodeMask | flag::RcodeMask)) != 0) return;
  LinkState* state = find_link(datagram.interface_index);
  if (state == nullptr || !from_link(state->link, datagram)) return;

  if (message->is_response()) {
    const Conflict conflict = conflicts(*message);
    if (!conflict.instance && !conflict.host) return;
    // While probing, a name someone else holds is given up for the next
    // one; once ours, it is probed again, which settles who keeps it.
    if (probing_) {
      rename(conflict, now_ms);
    } else {
      start_probing(now_ms);
    }
    return;
  }
  if (probing_) {
    if (loses_tie(*state, *message)) start_probing(now_ms + kTieRetryMs);
    return;
  }
  answer(*state, *message, datagram, now_ms);
}

void ResponderCore::answer(LinkState& state, const Message& query, const Incoming& datagram, std::uint64_t now_ms) {
  Message response = answers_for(state, query);
  if (response.answers.empty() || pending_.size() >= kMaxPending) return;
  const Family family = datagram.source.family;

  if (datagram.source.port != kPort) {
    // A plain DNS resolver: it matches the answer by id and question,
    // keeps no mDNS cache and knows nothing of cache flushing.
    response.id = query.id;
    response.questions = query.questions;
    for (auto& question : response.questions) question.unicast_response = false;
    for (auto* section : {&response.answers, &response.additionals}) {
      for (auto& record : *section) {
        record.ttl = std::min(record.ttl, kLegacyTtl);
        record.cache_flush = false;
      }
    }
    pending_.push_back({now_ms, state.link.index, family, datagram.source, std::move(response)});
    return;
  }

  // A query sent to our own address, or one that asks for a unicast
  // answer when the network has heard these records lately (within a
  // quarter of their lifetime), is answered to the asker alone.
  const bool direct = !is_multicast(datagram.destination);
  const bool wants_unicast =
      std::any_of(query.questions.begin(), query.questions.end(), [](const Question& q) { return q.unicast_response; });
  const bool heard_lately = std::all_of(response.answers.begin(), response.answers.end(), [&](const auto& record) {
    return multicast_recently(state, family, record, std::uint64_t{record.ttl} * 1000 / 4, now_ms);
  });
  if (direct || (wants_unicast && heard_lately)) {
    response.id = query.id;
    pending_.push_back({now_ms, state.link.index, family, datagram.source, std::move(response)});
    return;
  }

  std::uint64_t delay_ms = 0;
  if ((query.flags & flag::Truncated) != 0) {
    delay_ms = std::uniform_int_distribution<std::uint64_t>(kTruncatedDelayMinMs, kTruncatedDelayMaxMs)(random_);
  } else if (std::any_of(response.answers.begin(), response.answers.end(), shared_record)) {
    delay_ms = std::uniform_int_distribution<std::uint64_t>(kSharedDelayMinMs, kSharedDelayMaxMs)(random_);
  }
  pending_.push_back({now_ms + delay_ms, state.link.index, family, std::nullopt, std::move(response)});
}

void ResponderCore::announce(LinkState& state, std::uint64_t now_ms, std::vector<Outgoing>& out) {
  Message message;
  message.flags = flag::Response | flag::Authoritative;
  message.answers = state.records;
  const auto bytes = write_message(message);
  for (const Family family : {Family::V4, Family::V6}) {
    if (!(family == Family::V4 ? state.link.ipv4 : state.link.ipv6)) continue;
    out.push_back({bytes, group_address(family), state.link.index});
    for (const auto& record : state.records) log_multicast(state, family, record, now_ms);
  }
  const int sent = kAnnouncements - state.announcements_left;
  --state.announcements_left;
  if (state.announcements_left > 0) state.next_announcement_ms = now_ms + kAnnouncementGapsMs[sent];
}

void ResponderCore::send_pending(Pending& pending, std::uint64_t now_ms, std::vector<Outgoing>& out) {
  LinkState* state = find_link(pending.link_index);
  if (state == nullptr) return;
  if (pending.unicast_to) {
    out.push_back({write_message(pending.response), *pending.unicast_to, pending.link_index});
    return;
  }
  auto& answers = pending.response.answers;
  std::erase_if(answers, [&](const ResourceRecord& record) {
    return multicast_recently(*state, pending.family, record, kMulticastSpacingMs, now_ms);
  });
  if (answers.empty()) return;
  out.push_back({write_message(pending.response), group_address(pending.family), pending.link_index});
  for (const auto& record : answers) log_multicast(*state, pending.family, record, now_ms);
}

std::vector<Outgoing> ResponderCore::take_due(std::uint64_t now_ms) {
  std::vector<Outgoing> out;
  if (probing_ && probing_->next_ms && *probing_->next_ms <= now_ms) {
    if (probing_->sent < kProbes) {
      probe(out);
      ++probing_->sent;
      probing_->next_ms = now_ms + kProbeGapMs;
    } else {
      probing_.reset();
      for (auto& state : links_) {
        state.announcements_left = kAnnouncements;
        state.next_announcement_ms = now_ms;
      }
    }
  }
  for (auto& state : links_) {
    if (state.announcements_left > 0 && state.next_announcement_ms <= now_ms) announce(state, now_ms, out);
  }
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.due_ms < b.due_ms; });
  std::size_t done = 0;
  for (; done < pending_.size() && pending_[done].due_ms <= now_ms; ++done) send_pending(pending_[done], now_ms, out);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return out;
}

std::optional<std::uint64_t> ResponderCore::next_due() const {
  std::optional<std::uint64_t> due;
  auto consider = [&](std::uint64_t at) { due = due ? std::min(*due, at) : at; };
  if (probing_ && probing_->next_ms) consider(*probing_->next_ms);
  for (const auto& state : links_) {
    if (state.announcements_left > 0) consider(state.next_announcement_ms);
  }
  for (const auto& pending : pending_) consider(pending.due_ms);
  return due;
}

std::vector<Outgoing> ResponderCore::goodbye() const {
  std::vector<Outgoing> out;
  // Names still being probed were never announced: nothing to take back,
  // and another responder may hold them.
  if (probing_) return out;
  for (const auto& state : links_) {
    // The service's own records only: the host's addresses may also be
    // announced by the system's responder under the same name, and they
    // expire soon anyway.
    Message message;
    message.flags = flag::Response | flag::Authoritative;
    for (const auto& record : state.records) {
      const bool service_record = record.name == service_.instance || record.name == service_.type;
      if (!service_record) continue;
      message.answers.push_back(record);
      message.answers.back().ttl = 0;
    }
    const auto bytes = write_message(message);
    for (const Family family : {Family::V4, Family::V6}) {
      if (family == Family::V4 ? state.link.ipv4 : state.link.ipv6) {
        out.push_back({bytes, group_address(family), state.link.index});
      }
    }
  }
  return out;
}

}  // namespace vemro::mdns
