#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "Monitor/pairing/PairingCoordinator.h"
#include "RefusingTrustStore.h"

using Monitor::ControlMessage;
using Monitor::InMemoryPairingTrustStore;
using Monitor::PairingCoordinator;
using Monitor::PairingHandshake;
using Role = PairingCoordinator::Role;
using State = PairingCoordinator::State;
using Failure = PairingCoordinator::Failure;

using TestSupport::RefusingTrustStore;

namespace {

// The store is shared with the coordinator, so a test can still read the saved keys after the Wire
// has taken it.
struct Side {
    std::shared_ptr<Monitor::PairingTrustStore> store;
    std::string id;
};

// Two coordinators wired back to back: every reply goes to the other side, in order.
struct Wire {
    PairingCoordinator host;
    PairingCoordinator guest;
    // Messages that receive passed on instead of handling as pairing, kept by receiving side in
    // order of arrival.
    std::vector<ControlMessage> deliveredAtHost, deliveredAtGuest;

    // Security version 1 on both sides unless a test asks for more.
    Wire(const Side& hostSide, const Side& guestSide, std::int64_t hostVersion = 1,
         std::int64_t guestVersion = 1, PairingCoordinator::Options guestOptions = {})
        : host(Role::host, PairingHandshake(hostSide.id, "Studio", "mac", hostVersion),
               hostSide.store),
          guest(Role::guest, PairingHandshake(guestSide.id, "Aki", "ios", guestVersion),
                guestSide.store, guestOptions) {}

    // Takes the queue by value, so a test can pass a braced list of its own messages. It returns
    // only when the queue runs dry: two sides that kept answering each other would never let it
    // end.
    void pump(std::deque<std::pair<bool, ControlMessage>> queue) {  // first: to the host?
        while (!queue.empty()) {
            // The pair is moved into a local before pop_front destroys the original.
            auto [toHost, message] = std::move(queue.front());
            queue.pop_front();
            auto& receiver = toHost ? host : guest;
            auto reception = receiver.receive(message);
            // A reply travels the other way, hence the inverted flag. Appending at the back
            // matters: in open the guest answers the host's offer first, but its own offer is
            // already queued ahead of that answer, so the host sees the offer before the proof. A
            // proof that arrives before the offer is a failure.
            for (auto& reply : reception.replies) queue.emplace_back(!toHost, std::move(reply));
            if (reception.delivered)
                (toHost ? deliveredAtHost : deliveredAtGuest).push_back(*reception.delivered);
        }
    }
    void open() {
        std::deque<std::pair<bool, ControlMessage>> queue;
        for (auto& m : host.openingMessages()) queue.emplace_back(false, m);
        for (auto& m : guest.openingMessages()) queue.emplace_back(true, m);
        pump(std::move(queue));
    }
    // Only the host decides; the guest learns the outcome from the message pumped here. If the
    // host is not awaiting confirmation, its confirm returns nothing and the queue stays empty.
    void confirm(bool accepted) {
        std::deque<std::pair<bool, ControlMessage>> queue;
        for (auto& m : host.confirm(accepted)) queue.emplace_back(false, m);
        pump(std::move(queue));
    }
};

// Gives an empty string in any other state, so two sides that both left AwaitingConfirmation would
// compare equal. Check the state before comparing codes.
std::string codeOf(const PairingCoordinator& c) {
    const auto* waiting = std::get_if<State::AwaitingConfirmation>(&c.state().value);
    return waiting ? waiting->code : "";
}

// The text takes part in the comparison of states, so a test pins the exact wording as well as the
// kind. Kinds without a detail leave it empty.
State failedWith(Failure::Case kind, std::string text = {}) {
    return State{State::Failed{Failure{kind, std::move(text)}}};
}

// The handshake is a temporary and its private key goes with it: the offer is valid, but nobody
// can finish the exchange behind it.
Monitor::PairingOffer offerFrom(const std::string& id) {
    return PairingHandshake(id, "Aki", "ios").offer();
}

}  // namespace

TEST(PairingCoordinator, FirstPairingThenResumption) {
    const Side mac{std::make_shared<InMemoryPairingTrustStore>(), "mac-1"};
    const Side phone{std::make_shared<InMemoryPairingTrustStore>(), "phone-1"};

    Wire first(mac, phone);
    // The guest opens; the host's offer answers it, so a key towards the host is fixed first.
    EXPECT_TRUE(first.host.openingMessages().empty());
    EXPECT_EQ(first.guest.openingMessages().at(0).kind(), ControlMessage::Kind::pairingOffer);
    first.open();
    ASSERT_TRUE(first.host.state().is<State::AwaitingConfirmation>());
    ASSERT_TRUE(first.guest.state().is<State::AwaitingConfirmation>());
    EXPECT_EQ(codeOf(first.host), codeOf(first.guest));
    EXPECT_EQ(codeOf(first.host).size(), 6u);
    EXPECT_FALSE(first.host.sessionKey());

    const auto decision = first.host.confirm(true);
    ASSERT_EQ(decision,
              std::vector<ControlMessage>{ControlMessage{ControlMessage::PairingDecision{true}}});
    EXPECT_EQ(first.host.state(), State{State::Trusted{false}});
    first.pump({{false, decision[0]}});
    EXPECT_EQ(first.guest.state(), State{State::Trusted{false}});
    ASSERT_TRUE(first.host.sessionKey() && first.guest.sessionKey());
    EXPECT_EQ(*first.host.sessionKey(), *first.guest.sessionKey());
    const auto hostKey = mac.store->longTermKey("phone-1");
    ASSERT_TRUE(hostKey);
    EXPECT_EQ(*hostKey, *phone.store->longTermKey("mac-1"));
    EXPECT_FALSE(first.host.keySaveFailed());
    EXPECT_EQ(first.host.peer()->deviceID, "phone-1");

    // Ordinary messages now pass through; a late pairing message fails.
    first.pump({{true, ControlMessage{ControlMessage::Ping{5}}},
                {false, ControlMessage{ControlMessage::Pong{5}}}});
    EXPECT_EQ(first.deliveredAtHost,
              std::vector<ControlMessage>{ControlMessage{ControlMessage::Ping{5}}});
    EXPECT_EQ(first.deliveredAtGuest,
              std::vector<ControlMessage>{ControlMessage{ControlMessage::Pong{5}}});

    Wire again(mac, phone);  // new handshakes, stored keys
    again.open();
    EXPECT_EQ(again.host.state(), State{State::Trusted{true}});
    EXPECT_EQ(again.guest.state(), State{State::Trusted{true}});
    EXPECT_EQ(*again.host.sessionKey(), *again.guest.sessionKey());
    EXPECT_FALSE(*again.host.sessionKey() == *first.host.sessionKey());
    EXPECT_EQ(*mac.store->longTermKey("phone-1"), *hostKey);  // resumption stores nothing new

    again.pump({{true, ControlMessage{offerFrom("phone-1")}}});
    EXPECT_EQ(again.host.state(),
              failedWith(Failure::Case::unexpectedMessage, "pairing after trust"));
}

// Resumption needs the same key on both sides. In each other case the pairing goes back to the
// code, and confirming it leaves one common key in both stores.
TEST(PairingCoordinator, UnmatchedKeysFallBackToTheCode) {
    struct Case {
        const char* name;
        // sameKey is read only when the guest holds a key; false gives the guest a random key of
        // its own.
        bool hostHasKey, guestHasKey, sameKey;
    };
    const Case cases[] = {
        {"host only", true, false, false},
        {"guest only", false, true, false},
        {"different keys", true, true, false},
    };
    for (const auto& c : cases) {
        const Side mac{std::make_shared<InMemoryPairingTrustStore>(), "mac-1"};
        const Side phone{std::make_shared<InMemoryPairingTrustStore>(), "phone-1"};
        const auto key = Platform::SymmetricKey::random();
        if (c.hostHasKey) (void)mac.store->save(key, "phone-1");
        if (c.guestHasKey)
            (void)phone.store->save(c.sameKey ? key : Platform::SymmetricKey::random(), "mac-1");
        Wire wire(mac, phone);
        wire.open();
        ASSERT_TRUE(wire.host.state().is<State::AwaitingConfirmation>()) << c.name;
        EXPECT_EQ(codeOf(wire.host), codeOf(wire.guest)) << c.name;
        wire.confirm(true);
        EXPECT_EQ(wire.guest.state(), State{State::Trusted{false}}) << c.name;
        // In the row with different keys, equality now means that a save replaced an older key.
        EXPECT_EQ(*mac.store->longTermKey("phone-1"), *phone.store->longTermKey("mac-1")) << c.name;
    }
}

TEST(PairingCoordinator, RejectionAtTheHostReachesTheGuest) {
    Wire wire({std::make_shared<InMemoryPairingTrustStore>(), "mac-1"},
              {std::make_shared<InMemoryPairingTrustStore>(), "phone-1"});
    wire.open();
    const auto decision = wire.host.confirm(false);
    EXPECT_EQ(decision,
              std::vector<ControlMessage>{ControlMessage{ControlMessage::PairingDecision{false}}});
    EXPECT_EQ(wire.host.state(), State{State::Rejected{}});
    EXPECT_TRUE(wire.host.isFinished());
    // Until this message arrives the guest is still awaiting; the host's own rejection does not
    // touch it.
    wire.pump({{false, decision[0]}});
    EXPECT_EQ(wire.guest.state(), State{State::Rejected{}});
    EXPECT_FALSE(wire.guest.sessionKey());
    // A message after rejection turns it into a failure.
    wire.pump({{false, ControlMessage{ControlMessage::Bye{}}}});
    EXPECT_EQ(wire.guest.state(), failedWith(Failure::Case::unexpectedMessage, "bye"));
}

TEST(PairingCoordinator, ConfirmOnlyAtTheHostWhileAwaiting) {
    Wire wire({std::make_shared<InMemoryPairingTrustStore>(), "mac-1"},
              {std::make_shared<InMemoryPairingTrustStore>(), "phone-1"});
    EXPECT_TRUE(wire.host.confirm(true).empty());  // still exchanging offers
    EXPECT_EQ(wire.host.state(), State{State::ExchangingOffers{}});
    wire.open();
    // A copy, code included, to show that the guest's attempt to confirm changes nothing.
    const auto before = wire.guest.state();
    EXPECT_TRUE(wire.guest.confirm(true).empty());
    EXPECT_EQ(wire.guest.state(), before);
    wire.confirm(true);
    // A late refusal neither sends a message nor takes trust back.
    EXPECT_TRUE(wire.host.confirm(false).empty());  // trusted already
    EXPECT_EQ(wire.host.state(), State{State::Trusted{false}});
}

// Saving the key and trusting the peer are separate: both sides still reach Trusted, and the lost
// save shows only in keySaveFailed.
TEST(PairingCoordinator, AFailedSaveStillTrusts) {
    Wire wire({std::make_shared<RefusingTrustStore>(), "mac-1"},
              {std::make_shared<RefusingTrustStore>(), "phone-1"});
    wire.open();
    wire.confirm(true);
    EXPECT_EQ(wire.host.state(), State{State::Trusted{false}});
    EXPECT_EQ(wire.guest.state(), State{State::Trusted{false}});
    EXPECT_TRUE(wire.host.keySaveFailed());
    EXPECT_TRUE(wire.guest.keySaveFailed());
}

// Every failure row, from a fresh host coordinator fed the given messages.
TEST(PairingCoordinator, Failures) {
    const auto good = offerFrom("phone-1");
    auto offerWith = [&](auto change) {
        auto offer = good;
        change(offer);
        return ControlMessage{offer};
    };
    const auto proof = ControlMessage{ControlMessage::PairingProof{Platform::Bytes(16, 1)}};
    const auto unavailable = ControlMessage{ControlMessage::PairingProofUnavailable{}};
    const auto decision = ControlMessage{ControlMessage::PairingDecision{true}};
    const auto hello = ControlMessage{Monitor::Hello{6, "x", "1"}};
    struct Case {
        const char* name;
        Role role;
        std::vector<ControlMessage> messages;
        State expected;
    };
    const auto badOffer = failedWith(Failure::Case::unexpectedMessage, "bad offer");
    const Case cases[] = {
        {"33-byte key",
         Role::host,
         {offerWith([](auto& o) { o.ephemeralPublicKey.push_back(0); })},
         badOffer},
        {"31-byte key",
         Role::host,
         {offerWith([](auto& o) { o.ephemeralPublicKey.pop_back(); })},
         badOffer},
        {"empty device ID", Role::host, {offerWith([](auto& o) { o.deviceID.clear(); })}, badOffer},
        {"129-byte device ID",
         Role::host,
         {offerWith([](auto& o) { o.deviceID.assign(129, 'i'); })},
         badOffer},
        {"257-byte name",
         Role::host,
         {offerWith([](auto& o) { o.deviceName.assign(257, 'n'); })},
         badOffer},
        {"17-byte platform",
         Role::host,
         {offerWith([](auto& o) { o.platform.assign(17, 'p'); })},
         badOffer},
        {"limits exactly",
         Role::host,
         {offerWith([](auto& o) {
             o.deviceID.assign(128, 'i');
             o.deviceName.assign(256, 'n');
             o.platform.assign(16, 'p');
         })},
         State{State::ExchangingProofs{}}},
        {"own device ID",
         Role::host,
         {offerWith([](auto& o) { o.deviceID = "mac-1"; })},
         failedWith(Failure::Case::connectedToSelf)},
        {"low-order key",
         Role::host,
         {offerWith([](auto& o) { o.ephemeralPublicKey.assign(32, 0); })},
         failedWith(Failure::Case::invalidPeerKey)},
        {"hello before trust",
         Role::host,
         {hello},
         failedWith(Failure::Case::unexpectedMessage, "hello")},
        {"proof before offer",
         Role::guest,
         {proof},
         failedWith(Failure::Case::unexpectedMessage, "pairingProof")},
        {"second offer",
         Role::host,
         {ControlMessage{good}, ControlMessage{good}},
         failedWith(Failure::Case::unexpectedMessage, "pairingOffer")},
        {"decision at the host",
         Role::host,
         {ControlMessage{good}, unavailable, decision},
         failedWith(Failure::Case::unexpectedMessage, "pairingDecision")},
        {"hello while awaiting",
         Role::guest,
         {ControlMessage{good}, unavailable, hello},
         failedWith(Failure::Case::unexpectedMessage, "hello")},
        {"a proof without a stored key",
         Role::host,
         {ControlMessage{good}, proof},
         State{State::AwaitingConfirmation{}}},
        {"after a failure",
         Role::host,
         {hello, ControlMessage{ControlMessage::Bye{}}},
         failedWith(Failure::Case::unexpectedMessage, "bye")},
    };
    for (const auto& c : cases) {
        PairingCoordinator coordinator(c.role, PairingHandshake("mac-1", "Studio", "mac", 1),
                                       std::make_shared<InMemoryPairingTrustStore>());
        for (const auto& message : c.messages) {
            const auto reception = coordinator.receive(message);
            EXPECT_FALSE(reception.delivered) << c.name;
        }
        if (c.expected.is<State::AwaitingConfirmation>()) {
            EXPECT_TRUE(coordinator.state().is<State::AwaitingConfirmation>()) << c.name;
        } else {
            EXPECT_EQ(coordinator.state(), c.expected) << c.name;
        }
    }
}

TEST(PairingCoordinator, FailureTexts) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((Failure{Failure::Case::unexpectedMessage, "bad offer"}.description()),
              "unexpectedMessage(\"bad offer\")");
    EXPECT_EQ((Failure{Failure::Case::invalidPeerKey, {}}.description()), "invalidPeerKey");
    EXPECT_EQ((Failure{Failure::Case::connectedToSelf, {}}.description()), "connectedToSelf");
}

TEST(PairingCoordinator, RepliesToAnOffer) {
    const auto store = std::make_shared<InMemoryPairingTrustStore>();
    PairingCoordinator without(Role::guest, PairingHandshake("phone-1", "Aki", "ios"), store);
    const auto none =
        without.receive(ControlMessage{PairingHandshake("mac-1", "Studio", "mac").offer()});
    EXPECT_EQ(none.replies, std::vector<ControlMessage>{
                                ControlMessage{ControlMessage::PairingProofUnavailable{}}});

    (void)store->save(Platform::SymmetricKey::random(), "mac-1");
    // Needs a new coordinator, because the first has already taken an offer and a second one would
    // be a failure.
    PairingCoordinator with(Role::guest, PairingHandshake("phone-1", "Aki", "ios"), store);
    const auto reply =
        with.receive(ControlMessage{PairingHandshake("mac-1", "Studio", "mac").offer()});
    ASSERT_EQ(reply.replies.size(), 1u);
    // std::get throws if the reply is of another kind, which fails the test as well.
    EXPECT_EQ(std::get<ControlMessage::PairingProof>(reply.replies[0].payload).proof.size(), 16u);
}

// "café" with a composed é and with e + combining accent are one ID: a peer claiming it is us.
TEST(PairingCoordinator, CanonicallyEquivalentIDIsConnectedToSelf) {
    // The bytes differ, five here against six in the offer, so a plain string comparison would
    // take the peer for another device.
    PairingCoordinator coordinator(Role::host, PairingHandshake("caf\xC3\xA9", "Studio", "mac"),
                                   std::make_shared<InMemoryPairingTrustStore>());
    const auto reception = coordinator.receive(ControlMessage{offerFrom("cafe\xCC\x81")});
    EXPECT_TRUE(reception.replies.empty());
    EXPECT_EQ(coordinator.state(), failedWith(Failure::Case::connectedToSelf));
}
