// Last known address per peer.

#include "store/peeraddrs.h"

#include "store/storefile.h"

namespace qor::peeraddrs {

std::filesystem::path peer_addrs_path(const perch::EnvLookup& env) {
  return perch::home_dir(env) / "identity" / "peer-addrs.json";
}

bool same_json(const Json& a, const Json& b) {
  // Integers compare by value whatever their storage (a caller's Json(5) is signed, a parsed 5
  // unsigned); an integer never equals a float.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_neg = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    if (a_neg || b_neg) return a_neg && b_neg && a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      // Keys of one object are unique, so equal sizes and every member of `a` found equal in
      // `b` make the two equal.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !same_json(value, *it)) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string, binary
  }
}

Result<PeerAddrStore> PeerAddrStore::try_load_from(const std::filesystem::path& path) {
  return storefile::load_record<PeerAddrStore>(path);
}

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path) {
  return try_load_from(path).value_or(PeerAddrStore{});
}

bool PeerAddrStore::record(std::string_view key, Json address) {
  auto it = addrs.find(std::string(key));
  if (it != addrs.end()) {
    if (same_json(it->second, address)) return false;
    it->second = std::move(address);
    return true;
  }
  addrs.emplace(std::string(key), std::move(address));
  return true;
}

Status PeerAddrStore::save_to(const std::filesystem::path& path) const {
  return storefile::save_record(path, *this);
}

Status record_peer_addr(const std::filesystem::path& path, std::string_view key, Json address) {
  return storefile::update_record<PeerAddrStore>(
      path, [&](PeerAddrStore& store) { return store.record(key, std::move(address)); });
}

}  // namespace qor::peeraddrs
