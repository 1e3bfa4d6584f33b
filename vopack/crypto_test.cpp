#include "vopack/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace vo::vopack::crypto {
namespace {

struct Known {
  std::string text;
  const char* digest;
};

// FIPS 180-2's examples and the empty text.
const Known kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Digests kept at once on one thread, fed in turns, and the one-call form between them: no digest
// may take over another's state, however the thread's contexts are shared out and given back.
TEST(Sha256, ObjectsAliveAtOnceOnOneThreadKeepTheirOwnState) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Sha256>> digests;
    for (std::size_t i = 0; i < std::size(kKnown); ++i)
      digests.push_back(std::make_unique<Sha256>());
    for (std::size_t at = 0; at < kKnown[3].text.size(); at += 4093) {
      for (std::size_t i = 0; i < std::size(kKnown); ++i) {
        const std::string_view text = kKnown[i].text;
        if (at < text.size()) digests[i]->update(as_bytes(text.substr(at, 4093)));
      }
      if (at == 0) {
        EXPECT_EQ(hex_digits(sha256(as_bytes("abc"))), kKnown[1].digest);
      }
    }
    // Finished and dropped out of order, so that the next round starts from given-back contexts.
    for (std::size_t i : {2, 0, 3, 1}) {
      EXPECT_EQ(hex_digits(digests[i]->finish()), kKnown[i].digest) << "round " << round;
      digests[i].reset();
    }
  }
}

// Threads that end after hashing and ciphering: each has its own contexts, freed at its end, and
// every result equals the one of the main thread.
TEST(Sha256, ThreadsThatComeAndGoGetTheSameDigestsAndKeyStreams) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> stream(1000, 0);
  chacha20_xor(key, nonce, 3, 17, stream);
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (const Known& k : kKnown) {
          Sha256 sha;
          sha.update(as_bytes(k.text));
          if (hex_digits(sha.finish()) != k.digest) ++wrong[t];
        }
        std::vector<std::uint8_t> mine(1000, 0);
        chacha20_xor(key, nonce, 3, 17, mine);
        if (mine != stream) ++wrong[t];
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0)) << "wave " << wave;
  }
}

}  // namespace
}  // namespace vo::vopack::crypto
