#include "net/pairing/rendezvous.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "net/pairing/meet.h"

namespace qor::rendezvous {
namespace {

// Every node must derive the same bytes: the hash input is the label, the name's length as u32
// big-endian, the name and the window as u64 big-endian, nothing else.
TEST(RendezvousTest, SecretIsTheHashOfLabelLengthNameAndWindow) {
  EXPECT_EQ(to_hex(secret("home", 1000)),
            "f327cbe952b0064812ceff4f4ec22e9567bac4308ed275d09cb3a485a95cd85c");
  EXPECT_NE(secret("home", 1000), secret("home", 1001));
  EXPECT_NE(secret("home", 1000), secret("Home", 1000));
  // The length prefix keeps the name from running into the window bytes.
  EXPECT_NE(secret(std::string_view("home\0", 5), 1000), secret("home", 1000));
}

TEST(RendezvousTest, WindowSecretsAreTheWindowBeforeTheWindowAndTheWindowAfter) {
  EXPECT_EQ(window_secrets("home", 1000),
            (std::array<Secret, 3>{secret("home", 999), secret("home", 1000),
                                   secret("home", 1001)}));
  EXPECT_EQ(window_secrets("home", 0),
            (std::array<Secret, 3>{secret("home", 0), secret("home", 0), secret("home", 1)}));
}

TEST(RendezvousTest, TheRendezvousKeyIsFixedBySecretAlone) {
  const auto a = meet::rendezvous_key(secret("home", 1000));
  EXPECT_EQ(a, meet::rendezvous_key(secret("home", 1000)));
  EXPECT_NE(a.public_key(), meet::rendezvous_key(secret("home", 1001)).public_key());
  EXPECT_EQ(meet::rendezvous_id("home", 1000), a.public_key());
}

}  // namespace
}  // namespace qor::rendezvous
