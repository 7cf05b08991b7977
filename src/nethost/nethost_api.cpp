// Error texts and small helpers of the network host interface.

#include "nethost/nethost_api.h"

namespace qor::nethost {

// Only NoSeedHolder, UnknownSubnet and Other read `text`; the factories leave it empty for the
// remaining kinds, whose wording is fixed or built from `refusal`.
std::string PairJoinError::display() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return "no seed-holder found: " + text;
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::Refused:
      // Any refusal that is not RateLimited reads as busy. A rate limit with retry_after_secs 30
      // gives "rate-limited — retry in 30s".
      if (refusal.kind == ratelimit::PairRefusal::Kind::RateLimited) {
        return "rate-limited \u2014 retry in " + std::to_string(refusal.retry_after_secs) + "s";
      }
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return "responder holds no subnet '" + text + "'";
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text;
  }
  // Reached only if `kind` holds no named enumerator, since every case above returns.
  return text;
}

PairJoinError PairJoinError::from_pair_error(const wire::PairError& e) {
  switch (e.kind) {
    case wire::PairError::Kind::Io:
    case wire::PairError::Kind::Protocol:
      return other(e.text);
    case wire::PairError::Kind::Refused:
      return refused(e.refusal);
    case wire::PairError::Kind::TotpWindow:
      return clock_skew();
    case wire::PairError::Kind::UnknownSubnet:
      return unknown_subnet(e.text);
    case wire::PairError::Kind::Spake:
      // The ceremony's own text is dropped here, as WrongCode displays a fixed sentence.
      return wrong_code();
    case wire::PairError::Kind::ResponderFailed:
      return other(e.display());
  }
  return other(e.display());
}

std::string_view PairJoinError::reply_class() const {
  switch (kind) {
    case Kind::NoSeedHolder: return "no-seed-holder";
    case Kind::WrongCode: return "wrong-code";
    // A busy refusal gets this class too; retry_after_secs tells the two apart, being absent when
    // busy.
    case Kind::Refused: return "rate-limited";
    case Kind::UnknownSubnet: return "unknown-subnet";
    case Kind::ClockSkew: return "clock-skew";
    case Kind::Other: return "other";
  }
  return "other";
}

std::optional<uint64_t> PairJoinError::retry_after_secs() const {
  // `kind` is tested first because `refusal` is merely default-built for every other kind.
  if (kind == Kind::Refused && refusal.kind == ratelimit::PairRefusal::Kind::RateLimited) {
    return refusal.retry_after_secs;
  }
  return std::nullopt;
}

}  // namespace qor::nethost
