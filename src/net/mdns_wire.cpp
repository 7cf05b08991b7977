// The multicast DNS packet reader and writer, and the DNS-SD records of an endpoint.

#include "net/mdns_wire.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/fatal.h"

namespace qor::mdns {

namespace {

constexpr size_t kHeader = 12;
// The smallest size an entry can take on the wire; parse uses both figures to refuse header counts
// that the packet could not hold, before it reads any entry.
constexpr size_t kMinQuestion = 5;   // root name, type, class
constexpr size_t kMinRecord = 11;    // root name, type, class, ttl, rdlength
// Records kept from one packet; a packet that holds more is refused.
constexpr size_t kMaxRecords = 256;
constexpr size_t kMaxQuestions = 64;
// Sightings taken from one packet, and the pairs of records looked at to find them.
constexpr size_t kMaxSightings = 64;
// Counted over all SRV records of a packet together. When it runs out, sightings returns what it
// has found so far instead of failing.
constexpr size_t kMaxJoinSteps = 4096;
constexpr uint32_t kLegacyTtlMax = 10;

// Folds ASCII only, as DNS compares names. It may run over a whole wire-form name: a length byte
// is at most 63, below 'A' (65), so folding never changes one.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string s) {
  for (char& c : s) c = fold(c);
  return s;
}

// The sizes are compared first because std::equal reads as many bytes of b as a has.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

// Neither this nor be32 checks bounds: the caller must have made sure that the bytes at `at`
// exist.
uint16_t be16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}
uint32_t be32(std::span<const uint8_t> p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         uint32_t{p[at + 3]};
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

using Fail = std::unexpected<std::string>;

// Reads the name at `pos`, moving `pos` past it (past the first pointer when there is one).
// Every pointer must point before the start of the labels it follows, so the jumps go ever
// backwards and no name can loop; a name ends within 255 bytes and kMaxNameJumps jumps, so the
// work per name is bounded by a constant, not by the packet's size.
std::expected<Name, std::string> read_name(std::span<const uint8_t> p, size_t& pos,
                                           size_t& steps) {
  Name out;
  // `cur` walks through the labels and pointers, while `pos` is moved just once, to where the
  // caller goes on reading.
  size_t cur = pos;
  size_t segment = pos;  // where the labels before the next pointer began
  bool jumped = false;
  size_t jumps = 0;
  for (;;) {
    if (cur >= p.size()) return Fail("name truncated");
    const uint8_t b = p[cur];
    if (b == 0) {
      // After a jump, `pos` was already set behind the first pointer; the root byte found here
      // lies elsewhere in the packet.
      if (!jumped) pos = cur + 1;
      return out;
    }
    // The two top bits mark a pointer and the other 14 are an offset from the start of the packet:
    // C0 0C points to byte 12, the first one after the header.
    if ((b & 0xC0) == 0xC0) {
      if (cur + 1 >= p.size()) return Fail("name truncated");
      const size_t off = (size_t{b & 0x3Fu} << 8) | p[cur + 1];
      if (off >= p.size()) return Fail("name pointer out of range");
      // The limit is the start of the current labels, not the pointer itself. With labels from
      // byte 20 and a pointer at byte 26, an offset of 20 would read the same labels again without
      // end; 19 is the highest that passes.
      if (off >= segment) return Fail("name pointer points forward");
      if (off < kHeader) return Fail("name pointer into the header");
      if (++jumps > kMaxNameJumps) return Fail("name with too many pointers");
      // `steps` belongs to the caller and runs on over all names of a packet, so many names that
      // each stay within their own limits still share one budget.
      if (++steps > kMaxNameSteps) return Fail("names too costly to read");
      if (!jumped) pos = cur + 2;
      jumped = true;
      cur = off;
      segment = off;
      continue;
    }
    // Only the prefixes 00 (a length) and 11 (a pointer) are read; 01 and 10 end here, so `b` is
    // at most 63 below.
    if ((b & 0xC0) != 0) return Fail("label longer than 63 bytes");
    // A label may end exactly at the end of the packet; the next turn then finds no root byte and
    // fails.
    if (cur + 1 + b > p.size()) return Fail("name truncated");
    if (++steps > kMaxNameSteps) return Fail("names too costly to read");
    std::string_view label(reinterpret_cast<const char*>(p.data() + cur + 1), b);
    if (!out.add_label(label)) return Fail("name longer than 255 bytes");
    cur += 1 + b;
  }
}

// Reads one record and moves `pos` past its data. An error refuses the whole packet, while `keep`
// set to false means a well-formed record the caller should drop and read on.
std::expected<Record, std::string> read_record(std::span<const uint8_t> p, size_t& pos,
                                               size_t& steps, bool& keep) {
  auto name = read_name(p, pos, steps);
  if (!name) return Fail(name.error());
  // The fixed fields after the name: type 2, class 2, TTL 4 and data length 2 bytes.
  if (pos + 10 > p.size()) return Fail("record truncated");
  Record r;
  r.name = std::move(*name);
  r.type = be16(p, pos);
  const uint16_t cls = be16(p, pos + 2);
  // Multicast DNS uses the top bit of the class as the cache-flush mark, so the class itself is
  // compared in the low 15 bits only.
  r.cache_flush = (cls & 0x8000) != 0;
  const uint32_t ttl = be32(p, pos + 4);
  // A TTL with its top bit set is held as the largest TTL there is, not as a goodbye: a goodbye
  // from anyone would cut the true address short, a long TTL is capped by the cache anyway.
  r.ttl = std::min<uint32_t>(ttl, 0x7FFFFFFFu);
  const size_t len = be16(p, pos + 8);
  pos += 10;
  if (pos + len > p.size()) return Fail("record data truncated");
  const size_t start = pos;
  const size_t end = pos + len;
  // The next record starts where the length field says, whatever the decoding below reads. This is
  // what lets unknown types and classes be skipped.
  pos = end;
  keep = (cls & 0x7FFF) == kClassIn;
  if (!keep) return r;
  // Reads a name that must fill the data exactly up to `end`; returns the error, or nullopt on
  // success. The span is cut at the record's end but still starts at the packet's first byte,
  // because pointers in the name are offsets from there.
  auto rdata_name = [&](size_t at, Name& into, const char* what) -> std::optional<std::string> {
    size_t q = at;
    auto n = read_name(p.first(end), q, steps);
    if (!n) return n.error();
    if (q != end) return std::string(what) + " record length mismatch";
    into = std::move(*n);
    return std::nullopt;
  };
  switch (r.type) {
    case kA:
      if (len != 4) return Fail("A record of " + std::to_string(len) + " bytes");
      std::copy_n(p.begin() + static_cast<ptrdiff_t>(start), 4, r.ip.begin());
      break;
    case kAaaa:
      if (len != 16) return Fail("AAAA record of " + std::to_string(len) + " bytes");
      std::copy_n(p.begin() + static_cast<ptrdiff_t>(start), 16, r.ip.begin());
      break;
    case kPtr:
      if (auto e = rdata_name(start, r.ptr, "PTR")) return Fail(*e);
      break;
    case kSrv:
      // Six bytes of priority, weight and port, and at least the root byte of the target.
      if (len < 7) return Fail("SRV record of " + std::to_string(len) + " bytes");
      r.srv.priority = be16(p, start);
      r.srv.weight = be16(p, start + 2);
      r.srv.port = be16(p, start + 4);
      if (auto e = rdata_name(start + 6, r.srv.target, "SRV")) return Fail(*e);
      break;
    case kTxt:
      // Each turn moves on by at least the length byte, so the loop ends even on empty strings,
      // which are kept as entries. Empty data gives no strings.
      for (size_t q = start; q < end;) {
        const size_t n = p[q];
        if (q + 1 + n > end) return Fail("TXT string truncated");
        r.txt.emplace_back(reinterpret_cast<const char*>(p.data() + q + 1), n);
        q += 1 + n;
      }
      break;
    default:
      keep = false;  // a type this layer does not use
      break;
  }
  return r;
}

// Writes names with compression: every suffix written once is pointed to afterwards.
class NameWriter {
 public:
  // Offsets are taken from the size of `out`, so the buffer must begin with the packet's first
  // byte, and one writer must serve the whole packet.
  explicit NameWriter(Bytes& out) : out_(out) {}
  void put(const Name& n) {
    const std::string& w = n.wire();
    size_t i = 0;
    while (i < w.size()) {
      // The key is the rest of the name from this label on, folded, so names that differ only in
      // case share a pointer. Once "_qor-core._udp.local" stands at byte 12, an instance name is
      // written as its first label and then C0 0C.
      std::string key = folded(w.substr(i));
      auto it = seen_.find(key);
      if (it != seen_.end()) {
        // A pointer ends the name, so no root byte may follow it.
        put16(out_, static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer has 14 bits, so a suffix that starts beyond 0x3FFF is written but not
      // remembered. The offset is taken before the label is appended, while the size is still the
      // label's start.
      if (out_.size() <= 0x3FFF) seen_.emplace(std::move(key), out_.size());
      const size_t len = static_cast<uint8_t>(w[i]);
      out_.insert(out_.end(), w.begin() + static_cast<ptrdiff_t>(i),
                  w.begin() + static_cast<ptrdiff_t>(i + 1 + len));
      i += 1 + len;
    }
    out_.push_back(0);
  }

 private:
  Bytes& out_;
  std::map<std::string, size_t> seen_;
};

void write_record(Bytes& out, NameWriter& names, const Record& r) {
  names.put(r.name);
  put16(out, r.type);
  put16(out, static_cast<uint16_t>(kClassIn | (r.cache_flush ? 0x8000 : 0)));
  put32(out, r.ttl);
  // The data length is known only after the names in it have been compressed, so two zero bytes
  // hold its place and are overwritten at the end.
  const size_t len_at = out.size();
  put16(out, 0);
  const size_t start = out.size();
  switch (r.type) {
    case kA:
      out.insert(out.end(), r.ip.begin(), r.ip.begin() + 4);
      break;
    case kAaaa:
      out.insert(out.end(), r.ip.begin(), r.ip.end());
      break;
    case kPtr:
      names.put(r.ptr);
      break;
    case kSrv:
      put16(out, r.srv.priority);
      put16(out, r.srv.weight);
      put16(out, r.srv.port);
      names.put(r.srv.target);
      break;
    case kTxt:
      for (const auto& s : r.txt) {
        fatal_unless(s.size() <= 255, "a TXT string of ours fits its length byte");
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    default:
      fatal("a record of ours has a known type");
  }
  const size_t len = out.size() - start;
  fatal_unless(len <= 0xFFFF, "a record of ours fits its length field");
  out[len_at] = static_cast<uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<uint8_t>(len);
}

std::string id_hex(const identity::PublicKeyBytes& id) { return to_hex(id); }

// `flush` tells receivers to drop other records of the same name and type, so it must stay false
// for names that several hosts answer for.
Record base(Name name, uint16_t type, uint32_t ttl, bool flush) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  return r;
}

// The id an instance's TXT record names, when the instance name is the one derived from it.
std::optional<identity::PublicKeyBytes> txt_id(const Record& r) {
  // The string wanted is "id=" in either case and 64 hex digits, 67 characters in all; strings
  // that do not fit are passed over and the next is tried.
  for (const auto& s : r.txt) {
    if (s.size() != 3 + 64 || fold(s[0]) != 'i' || fold(s[1]) != 'd' || s[2] != '=') continue;
    identity::PublicKeyBytes id{};
    if (!from_hex_into(std::string_view(s).substr(3), id)) continue;
    // The name holds only the first digits of the id and the TXT string all of them. Requiring
    // both to agree keeps a record from announcing one id under the name of another.
    if (instance_name(id) == r.name) return id;
  }
  return std::nullopt;
}

// Whether an address is one a peer could be dialled at: never one that reaches many hosts or
// none (a dial must not be made to send to a group or a broadcast address).
bool dialable(const Record& r) {
  if (r.type == kA) {
    // "This network", then multicast (224/4), reserved (240/4) and the broadcast address.
    return r.ip[0] != 0 && r.ip[0] < 224;
  }
  if (r.ip[0] == 0xFF) return false;                                  // multicast
  // The mask covers all of fe80::/10, from FE 80 to FE BF. Such an address needs an interface to
  // be dialled, and the record carries none.
  if (r.ip[0] == 0xFE && (r.ip[1] & 0xC0) == 0x80) return false;      // link-local: no scope
  // An IPv4 address in IPv6 form (::ffff:a.b.c.d) would be sent as IPv4 by a dual-stack
  // socket, past the checks of an A record: an IPv4 address belongs in an A record.
  if (std::all_of(r.ip.begin(), r.ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      r.ip[10] == 0xFF && r.ip[11] == 0xFF) {
    return false;
  }
  return std::any_of(r.ip.begin(), r.ip.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

// --- Name ---

Name Name::of(std::string_view dotted) {
  // A label that add_label refuses is fatal here, so this is for names the program builds itself,
  // not for text from the network. "a..b" fails on its empty label, one trailing dot is accepted,
  // and an empty string gives the root name.
  Name n;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    fatal_unless(n.add_label(label), "a name of ours is a valid DNS name");
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return n;
}

// Appends a length byte and the text; wire_ never holds the closing root byte, which is why the
// size check adds one for it. On false the name is unchanged.
bool Name::add_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  // The root byte counts too.
  if (wire_.size() + 1 + label.size() + 1 > kMaxNameBytes) return false;
  wire_.push_back(static_cast<char>(label.size()));
  wire_.append(label);
  return true;
}

// The views point into wire_, so they hold only while this name lives and is not changed.
std::vector<std::string_view> Name::labels() const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < wire_.size();) {
    const size_t len = static_cast<uint8_t>(wire_[i]);
    out.push_back(std::string_view(wire_).substr(i + 1, len));
    i += 1 + len;
  }
  return out;
}

// Dots inside a label are not escaped, so different names can give the same text; compare names
// with operator==.
std::string Name::text() const {
  std::string out;
  for (auto l : labels()) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

// Comparing the wire form compares the label borders too: the single label "a.b" is not equal to
// the labels "a" and "b".
bool Name::operator==(const Name& o) const {
  return wire_.size() == o.wire_.size() &&
         std::equal(wire_.begin(), wire_.end(), o.wire_.begin(),
                    [](char a, char b) { return fold(a) == fold(b); });
}

// --- reader and writer ---

std::expected<Message, std::string> parse(std::span<const uint8_t> p) {
  // This must come first, since the reads of the six header fields below check nothing.
  if (p.size() < kHeader) return Fail("header truncated");
  if (p.size() > kMaxPacket) return Fail("packet longer than " + std::to_string(kMaxPacket));
  Message m;
  m.id = be16(p, 0);
  m.flags = be16(p, 2);
  const size_t qd = be16(p, 4);
  const size_t counts[3] = {be16(p, 6), be16(p, 8), be16(p, 10)};
  const size_t records = counts[0] + counts[1] + counts[2];
  // One question and one record need at least 12 + 5 + 11 = 28 bytes. The sum stays below three
  // million even with all counts at 65535, so it cannot overflow.
  if (kHeader + qd * kMinQuestion + records * kMinRecord > p.size()) {
    return Fail("counts larger than the packet");
  }
  // These are the header's counts, so entries that are dropped later for their class or type count
  // as well.
  if (qd > kMaxQuestions || records > kMaxRecords) return Fail("too many entries");
  size_t pos = kHeader;
  size_t steps = 0;  // labels and jumps of every name in the packet
  for (size_t i = 0; i < qd; ++i) {
    auto name = read_name(p, pos, steps);
    if (!name) return Fail(name.error());
    if (pos + 4 > p.size()) return Fail("question truncated");
    Question q;
    q.name = std::move(*name);
    q.type = be16(p, pos);
    const uint16_t cls = be16(p, pos + 2);
    q.unicast_response = (cls & 0x8000) != 0;
    pos += 4;
    // Class 255 asks for any class. A question of another class has been read past, so the
    // position stays right, and is then dropped.
    if ((cls & 0x7FFF) == kClassIn || (cls & 0x7FFF) == 255) m.questions.push_back(std::move(q));
  }
  // The sections follow each other on the wire in this order, with `pos` running through all
  // three.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (size_t s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s]; ++i) {
      bool keep = false;
      auto r = read_record(p, pos, steps, keep);
      if (!r) return Fail(r.error());
      if (keep) sections[s]->push_back(std::move(*r));
    }
  }
  return m;
}

Bytes write(const Message& m) {
  Bytes out;
  out.reserve(512);
  put16(out, m.id);
  put16(out, m.flags);
  fatal_unless(m.questions.size() <= 0xFFFF && m.answers.size() <= 0xFFFF &&
                   m.authorities.size() <= 0xFFFF && m.additionals.size() <= 0xFFFF,
               "a message of ours fits its counts");
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authorities.size()));
  put16(out, static_cast<uint16_t>(m.additionals.size()));
  // Created after the 12 header bytes and shared by all entries, so a name in one section can
  // point to a name in an earlier one.
  NameWriter names(out);
  for (const auto& q : m.questions) {
    names.put(q.name);
    put16(out, q.type);
    put16(out, static_cast<uint16_t>(kClassIn | (q.unicast_response ? 0x8000 : 0)));
  }
  // The order must match the counts written above, as a reader tells the sections apart by count
  // alone.
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *sec) write_record(out, names, r);
  }
  fatal_unless(out.size() <= kMaxPacket, "a message of ours fits one packet");
  return out;
}

// --- the records of an endpoint ---

Name service_name() { return Name::of("_qor-core._udp.local"); }
Name services_enumeration_name() { return Name::of("_services._dns-sd._udp.local"); }

// Ids that begin with the same digits share this name, so the TXT record carries the full id.
Name instance_name(const identity::PublicKeyBytes& id) {
  return Name::of(id_hex(id).substr(0, kInstanceHexChars) + "._qor-core._udp.local");
}

Name host_name(const identity::PublicKeyBytes& id, uint16_t port) {
  return Name::of(id_hex(id).substr(0, kHostHexChars) + "-" + std::to_string(port) + ".local");
}

// Builds one PTR, one TXT, an SRV per distinct port and an address record per address. A TTL of 0
// turns the same message into a goodbye.
Message advertisement(const identity::PublicKeyBytes& id, std::span<const IpPort> addrs,
                      uint32_t ttl, bool cache_flush) {
  Message m;
  // The response bit and the authoritative bit; sightings ignores a message that is not a
  // response.
  m.flags = 0x8400;
  const Name instance = instance_name(id);
  Record ptr = base(service_name(), kPtr, ttl, false);  // shared: many instances
  ptr.ptr = instance;
  m.answers.push_back(std::move(ptr));
  Record txt = base(instance, kTxt, ttl, cache_flush);
  txt.txt = {"id=" + id_hex(id)};
  m.answers.push_back(std::move(txt));
  std::vector<uint16_t> ports;
  // Addresses past the limit are left out, so the caller's order decides which are announced. The
  // ports are gathered from this same cut list, so no SRV record is left without an address.
  const auto used = addrs.first(std::min(addrs.size(), kMaxAdvertisedAddrs));
  for (const auto& a : used) {
    if (std::find(ports.begin(), ports.end(), a.port) == ports.end()) ports.push_back(a.port);
  }
  for (uint16_t port : ports) {
    Record srv = base(instance, kSrv, ttl, cache_flush);
    srv.srv.port = port;
    srv.srv.target = host_name(id, port);
    m.answers.push_back(std::move(srv));
  }
  for (const auto& a : used) {
    Record r = base(host_name(id, a.port), a.v6 ? kAaaa : kA, ttl, cache_flush);
    r.ip = a.ip;
    m.additionals.push_back(std::move(r));
  }
  return m;
}

Message query(const identity::PublicKeyBytes& id, uint16_t query_id) {
  Message m;
  m.id = query_id;
  // Asking for any type lets one question bring both the TXT and the SRV records, which sightings
  // needs together.
  m.questions.push_back(Question{instance_name(id), kAny, false});
  return m;
}

// Joins three kinds of record: a TXT gives the id for an instance name, an SRV of that name gives
// port and host, and an A or AAAA of that host gives the address. If one of them is not in this
// packet, there is no sighting. Authority records are not used.
std::vector<Sighting> sightings(const Message& m) {
  std::vector<Sighting> out;
  if (!m.is_response()) return out;
  // Indexed by folded name, so that a packet full of records costs n log n, not n cubed.
  std::multimap<std::string, identity::PublicKeyBytes> instances;
  std::multimap<std::string, const Record*> hosts;
  std::vector<const Record*> srvs;
  size_t steps = 0;
  for (const auto* sec : {&m.answers, &m.additionals}) {
    for (const auto& r : *sec) {
      if (r.type == kTxt) {
        if (auto id = txt_id(r)) instances.emplace(folded(r.name.wire()), *id);
      } else if (r.type == kSrv) {
        if (r.srv.port != 0) srvs.push_back(&r);
      } else if ((r.type == kA || r.type == kAaaa) && dialable(r)) {
        hosts.emplace(folded(r.name.wire()), &r);
      }
    }
  }
  for (const Record* s : srvs) {
    auto [ib, ie] = instances.equal_range(folded(s->name.wire()));
    for (auto i = ib; i != ie; ++i) {
      auto [hb, he] = hosts.equal_range(folded(s->srv.target.wire()));
      for (auto h = hb; h != he; ++h) {
        // Counted before the duplicate check, so repeated records use up the budget too.
        if (++steps > kMaxJoinSteps) return out;
        const Record* a = h->second;
        Sighting st;
        st.id = i->second;
        st.addr.v6 = a->type == kAaaa;
        st.addr.ip = a->ip;
        st.addr.port = s->srv.port;
        // A sighting lasts no longer than its shorter-lived part: an SRV of 120 and an A of 10
        // give 10, and a goodbye for either gives 0.
        st.ttl = std::min(s->ttl, a->ttl);
        // A linear search is enough, as `out` stays below kMaxSightings entries here.
        if (std::find(out.begin(), out.end(), st) != out.end()) continue;
        out.push_back(st);
        if (out.size() >= kMaxSightings) return out;
      }
    }
  }
  return out;
}

bool asks_for(const Message& q, const identity::PublicKeyBytes& id) {
  return first_question_for(q, id) != nullptr;
}

// The result points into `q`, so it must not outlive that message. A response yields nullptr,
// which keeps agents from answering each other's answers.
const Question* first_question_for(const Message& q, const identity::PublicKeyBytes& id) {
  if (q.is_response()) return nullptr;
  const Name instance = instance_name(id);
  const Name service = service_name();
  const Name services = services_enumeration_name();
  // The dash ends the id digits; what follows it is not compared, so a question for a host name
  // matches whatever its port.
  const std::string host_prefix = id_hex(id).substr(0, kHostHexChars) + "-";
  for (const auto& question : q.questions) {
    const uint16_t t = question.type;
    if (question.name == instance && (t == kAny || t == kSrv || t == kTxt)) return &question;
    if ((question.name == service || question.name == services) && (t == kAny || t == kPtr)) {
      return &question;
    }
    auto labels = question.name.labels();
    // The label must be longer than the prefix, so at least one character follows the dash.
    if (labels.size() == 2 && (t == kAny || t == kA || t == kAaaa) &&
        same_text(labels[1], "local") && labels[0].size() > host_prefix.size() &&
        same_text(labels[0].substr(0, host_prefix.size()), host_prefix)) {
      return &question;
    }
  }
  return nullptr;
}

// Any question that matches brings the whole advertisement. A legacy asker is a plain DNS
// resolver: it expects its own id and question back, does not know the cache-flush bit, and gets a
// short TTL, so 120 becomes 10.
std::optional<Message> response_to(const Message& q, const identity::PublicKeyBytes& id,
                                   std::span<const IpPort> addrs, uint32_t ttl, bool legacy) {
  const Question* asked = first_question_for(q, id);
  if (asked == nullptr) return std::nullopt;
  Message m = advertisement(id, addrs, legacy ? std::min(ttl, kLegacyTtlMax) : ttl, !legacy);
  if (legacy) {
    m.id = q.id;
    m.questions.push_back(*asked);
  }
  const Name services = services_enumeration_name();
  // The enumeration asks which service types exist, so a PTR to the type goes first. Its TTL is
  // read from the front answer before the insert, and so is already capped for a legacy asker.
  if (asked->name == services) {
    Record r = base(services, kPtr, m.answers.front().ttl, false);
    r.ptr = service_name();
    m.answers.insert(m.answers.begin(), std::move(r));
  }
  return m;
}

}  // namespace qor::mdns
