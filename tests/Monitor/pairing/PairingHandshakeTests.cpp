/*
 * Checks what two pairing handshakes derive from each other, against fixed vectors and against the
 * opposite side. Each handshake's offer goes into the other's received, which gives a session or
 * an error; the session then yields the salt, transcript, code, keys and proofs. With fixed
 * private keys the results are compared with known values. With random ones the tests can only
 * require that both sides agree, or that separate connections differ.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "Hex.h"
#include "Monitor/pairing/PairingHandshake.h"

using Monitor::PairingError;
using Monitor::PairingHandshake;
using Monitor::PairingSession;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {

struct Vectors {
    nlohmann::json values;
    // Also fetches plain strings such as the device IDs and the verification code. A missing key
    // makes at throw, so a misspelt name fails the test.
    std::string hex(const char* key) const { return values.at(key).get<std::string>(); }
};

Vectors goldenVectors() {
    const auto bytes = TestSupport::readFixture("pairing/vectors.json");
    return {nlohmann::json::parse(bytes.begin(), bytes.end())};
}

// The given private key makes the offer and all that follows from it repeatable. It must be a
// valid raw key, as the result is dereferenced at once. The device name follows from the ID, as in
// "phone-A device".
PairingHandshake handshakeOf(const std::string& id, const std::string& privateKeyHex) {
    return PairingHandshake(
        id, id + " device", "mac",
        *Platform::X25519PrivateKey::fromRawRepresentation(fromHex(privateKeyHex)));
}

}  // namespace

// Computed independently by tests/fixtures/pairing/make_vectors.py: what any implementation of
// either side must produce.
TEST(PairingHandshake, GoldenVectorsFromBothSides) {
    const auto v = goldenVectors();
    const auto mac = handshakeOf(v.hex("macDeviceID"), v.hex("macPrivateKey"));
    const auto phone = handshakeOf(v.hex("phoneDeviceID"), v.hex("phonePrivateKey"));
    EXPECT_EQ(toHex(mac.offer().ephemeralPublicKey), v.hex("macPublicKey"));

    const auto atMac = mac.received(phone.offer());
    const auto atPhone = phone.received(mac.offer());
    ASSERT_TRUE(atMac && atPhone);
    // Both sessions go through the same checks, since no value here may depend on which side
    // computes it.
    for (const PairingSession* session : {&*atMac, &*atPhone}) {
        const auto salt = session->devicePairSalt();
        EXPECT_EQ(toHex(salt), v.hex("devicePairSalt"));
        // The smaller ID comes first whoever asks, so the phone does not put its own ID in front.
        EXPECT_EQ(std::string(salt.begin(), salt.end()), "mac-B|phone-A");
        EXPECT_EQ(toHex(session->keyTranscript()), v.hex("keyTranscript"));
        EXPECT_EQ(session->verificationCode(), v.hex("verificationCode"));
        const auto longTerm = session->longTermKey();
        EXPECT_EQ(toHex(longTerm.bytes()), v.hex("longTermKey"));
        EXPECT_EQ(toHex(session->resumeProof(longTerm)), v.hex("resumeProof"));
        EXPECT_EQ(toHex(session->sessionKey(longTerm).bytes()), v.hex("sessionKey"));
    }
    // These values name the peer and so differ by side; they are checked at the Mac alone.
    EXPECT_EQ(atMac->peerDeviceID(), "phone-A");
    EXPECT_EQ(atMac->peerDeviceName(), "phone-A device");
    EXPECT_EQ(toHex(atMac->peerEphemeralPublicKey()), v.hex("phonePublicKey"));
    EXPECT_EQ(toHex(atMac->localEphemeralPublicKey()), v.hex("macPublicKey"));
}

TEST(PairingHandshake, ProofsVerifyOnlyExactly) {
    const auto v = goldenVectors();
    const auto session = *handshakeOf("mac-B", v.hex("macPrivateKey"))
                              .received(handshakeOf("phone-A", v.hex("phonePrivateKey")).offer());
    const auto key = session.longTermKey();
    const auto proof = session.resumeProof(key);
    ASSERT_EQ(proof.size(), 16u);
    EXPECT_TRUE(session.verifyResumeProof(proof, key));
    auto flipped = proof;
    // Changes a single bit and keeps the length.
    flipped[9] ^= 0x10;
    const Platform::Bytes shorter(proof.begin(), proof.end() - 1);
    auto longer = proof;
    // The first 16 bytes are still right, so a check that compared only those would accept it.
    longer.push_back(0);
    for (const auto& bad : {flipped, shorter, longer, Platform::Bytes{}}) {
        EXPECT_FALSE(session.verifyResumeProof(bad, key)) << bad.size();
    }
    // A correct proof must also fail under another key.
    EXPECT_FALSE(session.verifyResumeProof(proof, Platform::SymmetricKey::random()));
}

TEST(PairingHandshake, FreshHandshakesAgreeAndEveryConnectionDiffers) {
    const PairingHandshake mac("mac-1", "Studio", "mac"), phone("phone-1", "Aki", "ios");
    const auto a = *mac.received(phone.offer());
    const auto b = *phone.received(mac.offer());
    EXPECT_EQ(a.verificationCode(), b.verificationCode());
    EXPECT_EQ(a.verificationCode().size(), 6u);
    EXPECT_EQ(a.longTermKey(), b.longTermKey());
    const auto stored = a.longTermKey();
    EXPECT_EQ(a.sessionKey(stored), b.sessionKey(stored));

    // A later connection with the stored key: new ephemeral keys, new session key.
    const PairingHandshake mac2("mac-1", "Studio", "mac"), phone2("phone-1", "Aki", "ios");
    const auto later = *mac2.received(phone2.offer());
    EXPECT_FALSE(later.sessionKey(stored) == a.sessionKey(stored));
    // A long-term key comes from the ephemeral exchange of its own connection, so a later
    // handshake cannot derive the stored one again; it has to be kept.
    EXPECT_FALSE(later.longTermKey() == stored);
    EXPECT_TRUE(
        phone2.received(mac2.offer())->verifyResumeProof(later.resumeProof(stored), stored));
}

TEST(PairingHandshake, PeerKeysThatAreNotKeys) {
    const PairingHandshake mac("mac-1", "Studio", "mac");
    auto offer = PairingHandshake("phone-1", "Aki", "ios").offer();
    // A wrong length is refused as a key, whereas the 32 zero bytes below have the right length
    // and fail only in the key agreement.
    for (const std::size_t length : {31u, 33u, 0u}) {
        offer.ephemeralPublicKey.assign(length, 9);
        EXPECT_EQ(mac.received(offer).error(), PairingError::invalidPeerPublicKey) << length;
    }
    offer.ephemeralPublicKey.assign(32, 0);  // a low-order point: the all-zero secret
    EXPECT_EQ(mac.received(offer).error(), PairingError::keyAgreementFailed);
}

TEST(PairingHandshake, DeviceIDsOrderByScalarsOfTheirComposedForms) {
    // Smaller ID first. In the third pair the raw bytes would give the opposite order, as a plain
    // e (0x65) is below 0xC3; composed, both begin with "café-" and 1 against 2 decides. In the
    // last pair the full-width letter must not be folded to a plain a, which would sort before é.
    const std::pair<std::string, std::string> orders[] = {
        {"mac-B", "phone-A"},
        {"Zed", "apple"},                     // upper case sorts before lower case
        {"caf\xC3\xA9-1", "cafe\xCC\x81-2"},  // é composed and decomposed compare as é
        {"\xC3\xA9", "\xEF\xBD\x81"},         // é (U+00E9) before a full-width a (U+FF41)
    };
    for (const auto& [smaller, larger] : orders) {
        const PairingHandshake one(smaller, "", "mac"), other(larger, "", "ios");
        const auto fromOne = *one.received(other.offer());
        const auto fromOther = *other.received(one.offer());
        const auto salt = fromOne.devicePairSalt();
        // Composition serves only the ordering: the salt holds the IDs in the bytes they were
        // given in.
        EXPECT_EQ(std::string(salt.begin(), salt.end()), smaller + "|" + larger);
        EXPECT_EQ(fromOne.devicePairSalt(), fromOther.devicePairSalt());
        EXPECT_EQ(fromOne.keyTranscript(), fromOther.keyTranscript());
        EXPECT_EQ(fromOne.verificationCode(), fromOther.verificationCode());
    }
}

// Each byte counts in the size, so a lost character or an added trailing NUL shows up here.
TEST(PairingLabels, HaveTheirFixedLengths) {
    EXPECT_EQ(Monitor::PairingLabels::verification.size(), 24u);
    EXPECT_EQ(Monitor::PairingLabels::longTerm.size(), 26u);
    EXPECT_EQ(Monitor::PairingLabels::session.size(), 25u);
}
