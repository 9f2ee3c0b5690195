#include "protocol/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "protocol/test_support.h"
#include "testing/testing.h"

namespace quilo::protocol {
namespace {

using test::Entries;
using test::Hex;
using test::Str;
using test::Unhex;

TEST(Ed25519, RFC8032) {
  for (const auto& e : Entries("ed25519_rfc8032")) {
    SCOPED_TRACE(Str(e, "name"));
    std::string pub = Hex(e, "public_key_hex"), msg = Hex(e, "message_hex");
    std::string sig = Hex(e, "signature_hex");
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
    std::string bad = sig;
    bad[10] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
    EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig));
  }
}

TEST(Ed25519, RefusesNonCanonicalAndWrongLengths) {
  const auto& e = Entries("ed25519_rfc8032").at(0);
  std::string pub = Hex(e, "public_key_hex"), msg = Hex(e, "message_hex");
  std::string sig = Hex(e, "signature_hex");
  // S + L verifies the same equation; only S itself is the signature.
  const std::string order =
      Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string malleable = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = static_cast<uint8_t>(malleable[32 + i]) + static_cast<uint8_t>(order[i]) + carry;
    malleable[32 + i] = static_cast<char>(t & 0xff);
    carry = t >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(pub, msg, malleable));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub + std::string(1, 0), msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig + std::string(1, 0)));
  EXPECT_FALSE(Ed25519Verify(pub, msg, ""));
}

TEST(Ed25519, MessagesLongerThan64KiB) {
  // Policy bundles run to megabytes. Signature made with Python's cryptography over bytes
  // i*7 mod 256, i < 70000, under the RFC 8032 TEST 1 key.
  std::string msg(70000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>((i * 7) % 256);
  const std::string sig = Unhex(
      "6632d981f16e7e64a200e3505f01f3e2c5ad42b4e1c4b0bddde16c5dd285d6b9"
      "b898e85a3ff22eada61fafe0c046ab27db6f7a7c3dee172bc7e6fbb922a3280a");
  EXPECT_TRUE(Ed25519Verify(test::kPublic, msg, sig));
  msg[69999] ^= 1;
  EXPECT_FALSE(Ed25519Verify(test::kPublic, msg, sig));
}

TEST(X25519, RFC7748) {
  for (const auto& e : Entries("x25519_rfc7748")) {
    SCOPED_TRACE(Str(e, "name"));
    auto r = X25519(Hex(e, "scalar_hex"), Hex(e, "u_hex"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(core::HexEncode(*r), Str(e, "result_hex"));
  }
  for (const auto& e : Entries("x25519_dh_rfc7748")) {
    EXPECT_EQ(core::HexEncode(*X25519PublicKey(Hex(e, "alice_private_hex"))),
              Str(e, "alice_public_hex"));
    EXPECT_EQ(core::HexEncode(*X25519PublicKey(Hex(e, "bob_private_hex"))),
              Str(e, "bob_public_hex"));
    EXPECT_EQ(core::HexEncode(*X25519(Hex(e, "alice_private_hex"), Hex(e, "bob_public_hex"))),
              Str(e, "shared_hex"));
    EXPECT_EQ(core::HexEncode(*X25519(Hex(e, "bob_private_hex"), Hex(e, "alice_public_hex"))),
              Str(e, "shared_hex"));
  }
}

TEST(X25519, Refuses) {
  auto pair = GenerateX25519();
  ASSERT_TRUE(pair.has_value());
  const std::string zero(32, '\0');
  std::string one = zero;
  one[0] = 1;
  // p - 1 and p + 1 (non-canonical form of 1) are of small order as well.
  const std::string pMinus1 =
      Unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const std::string pPlus1 =
      Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const std::string& point : {zero, one, pMinus1, pPlus1}) {
    auto r = X25519(pair->Private, point);
    ASSERT_FALSE(r.has_value()) << core::HexEncode(point);
    EXPECT_EQ(r.error().Message(), "X25519: low-order public key");
  }
  EXPECT_EQ(X25519(pair->Private, std::string(31, 'a')).error().Message(),
            "X25519: public key must be 32 bytes, got 31");
  EXPECT_EQ(X25519(std::string(33, 'a'), pair->Public).error().Message(),
            "X25519: private key must be 32 bytes, got 33");
  EXPECT_FALSE(X25519PublicKey("").has_value());
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = GenerateX25519(), b = GenerateX25519();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Private, b->Private);
  EXPECT_EQ(*X25519PublicKey(a->Private), a->Public);
  EXPECT_EQ(*X25519(a->Private, b->Public), *X25519(b->Private, a->Public));
}

TEST(Hkdf, RFC5869) {
  for (const auto& e : Entries("hkdf_sha256_rfc5869")) {
    SCOPED_TRACE(Str(e, "name"));
    auto okm = HkdfSha256(Hex(e, "ikm_hex"), Hex(e, "salt_hex"), Hex(e, "info_hex"),
                          e.at("length").get<size_t>());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(core::HexEncode(*okm), Str(e, "okm_hex"));
    // The extract step is HMAC keyed with the salt (zeros for none).
    std::string salt = Hex(e, "salt_hex");
    EXPECT_EQ(
        core::HexEncode(HmacSha256(salt.empty() ? std::string(32, '\0') : salt, Hex(e, "ikm_hex"))),
        Str(e, "prk_hex"));
  }
  EXPECT_EQ(HkdfSha256("k", "", "", 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256("k", "", "", 255 * 32 + 1).has_value());
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(core::HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2, and the empty key.
  EXPECT_EQ(core::HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(core::HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // In pieces, with a sum taken half-way that does not disturb the rest.
  Sha256Stream s;
  s.Write("a");
  EXPECT_EQ(s.Sum(), Sha256("a"));
  s.Write("");
  s.Write("bc");
  EXPECT_EQ(s.Sum(), Sha256("abc"));
}

TEST(Ecdsa, RFC6979) {
  for (const auto& e : Entries("ecdsa_p256_rfc6979")) {
    SCOPED_TRACE(Str(e, "name"));
    auto spki = core::Base64Decode(Str(e, "public_key"));
    ASSERT_TRUE(spki.has_value());
    auto key = NewP256PublicKey(spki->substr(spki->size() - 65));
    ASSERT_TRUE(key.has_value());
    std::string digest = Sha256(Hex(e, "message_hex"));
    std::string der = *core::Base64Decode(Str(e, "signature"));
    EXPECT_TRUE(EcdsaP256Verify(*key, digest, der));
    std::string other = digest;
    other[31] ^= 1;
    EXPECT_FALSE(EcdsaP256Verify(*key, other, der));
    EXPECT_FALSE(EcdsaP256Verify(*key, digest.substr(0, 31), der));
    // r and s swapped.
    std::string r = Hex(e, "r_hex"), s = Hex(e, "s_hex");
    auto integer = [](const std::string& v) {
      std::string body = (static_cast<uint8_t>(v[0]) & 0x80) ? "\0" + v : v;
      return std::string("\x02") + static_cast<char>(body.size()) + body;
    };
    std::string swapped = integer(s) + integer(r);
    swapped = std::string("\x30") + static_cast<char>(swapped.size()) + swapped;
    EXPECT_FALSE(EcdsaP256Verify(*key, digest, swapped));
  }
}

TEST(P256PublicKeyTest, RefusesBadPoints) {
  const auto& e = Entries("ecdsa_p256_rfc6979").at(0);
  std::string spki = *core::Base64Decode(Str(e, "public_key"));
  std::string point = spki.substr(spki.size() - 65);
  ASSERT_TRUE(NewP256PublicKey(point).has_value());
  std::string offCurve = point;
  offCurve[64] ^= 1;
  std::string compressed = std::string(1, '\x02') + point.substr(1, 32);
  std::string hugeX = point;
  for (int i = 1; i <= 32; ++i) hugeX[i] = '\xff';
  for (const std::string& p : {offCurve, compressed, hugeX, point.substr(0, 64), std::string()}) {
    auto k = NewP256PublicKey(p);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().Message(), "invalid P-256 point");
  }
}

TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("00421337", "00421337"));
  EXPECT_FALSE(ConstantTimeEqual("00421337", "00421338"));
  EXPECT_FALSE(ConstantTimeEqual("10421337", "00421337"));
  EXPECT_FALSE(ConstantTimeEqual("0042133", "00421337"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0", 2), "a"));
}

TEST(Random, FreshBytes) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

// The primitives may run on many threads at once.
TEST(Crypto, ConcurrentUse) {
  const auto& e = Entries("ed25519_rfc8032").at(1);
  std::string pub = Hex(e, "public_key_hex"), msg = Hex(e, "message_hex");
  std::string sig = Hex(e, "signature_hex");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) {
        all = all && Ed25519Verify(pub, msg, sig);
        all = all && HmacSha256("k", "m") == HmacSha256("k", "m");
      }
      ok[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// The first use of the library, from many threads at once in a fresh process: it comes up once,
// every operation works, and nothing reaches the console (no secure-memory warning).
bool firstUse = testing::RegisterChild("crypto-first-use", [](const std::vector<std::string>&) {
  const auto& ed = Entries("ed25519_rfc8032").at(0);
  const auto& dh = Entries("x25519_dh_rfc7748").at(0);
  const auto& ec = Entries("ecdsa_p256_rfc6979").at(0);
  std::string pub = Hex(ed, "public_key_hex"), msg = Hex(ed, "message_hex");
  std::string sig = Hex(ed, "signature_hex");
  std::string alice = Hex(dh, "alice_private_hex"), bob = Hex(dh, "bob_public_hex");
  std::string shared = Hex(dh, "shared_hex");
  std::string spki = *core::Base64Decode(Str(ec, "public_key"));
  std::string point = spki.substr(spki.size() - 65);
  std::string message = Hex(ec, "message_hex");  // hashed on a thread: no use before them
  std::string der = *core::Base64Decode(Str(ec, "signature"));
  const std::function<bool()> uses[] = {
      [&] { return Ed25519Verify(pub, msg, sig); },
      [&] { return X25519(alice, bob).value_or("") == shared; },
      [&] {
        auto key = NewP256PublicKey(point);
        return key && EcdsaP256Verify(*key, Sha256(message), der);
      },
      [] { return GenerateX25519().has_value() && HmacSha256("k", "m").size() == 32; },
  };
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t)
    threads.emplace_back([&, t] { ok[t] = uses[t % std::size(uses)](); });
  for (auto& th : threads) th.join();
  for (int v : ok)
    if (!v) return 1;
  return 0;
});

TEST(Crypto, FirstUseIsQuietAndThreadSafe) {
  auto self = platform::SelfPath();
  ASSERT_TRUE(self.has_value());
  auto ran = testing::RunProgram(*self, {"--quilo-child=crypto-first-use"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "");
}

}  // namespace
}  // namespace quilo::protocol
