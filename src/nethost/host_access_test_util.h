// For tests of the network host: what they watch inside it that nothing of the system asks.
#pragma once

#include "nethost/nethost.h"

namespace qor::nethost {

class QuicNetHostTestAccess {
 public:
  // Whether a responder ceremony holds the pairing lock now.
  static bool pairing_busy(const QuicNetHost& host) {
    auto pairing = host.pairing_.lock();
    return pairing && pairing->is_locked();
  }
};

}  // namespace qor::nethost
