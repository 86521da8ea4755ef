// A program posing as the plug-in against kaldro-listen: it cannot make the listener replace
// the key it holds for the real one.
#include <fstream>

#include "ListenFixture.h"
#include "Monitor/pairing/KeychainPairingTrustStore.h"

namespace ListenTesting {
namespace {

TEST_F(ListenProgramTest, AStoredKeyIsNotReplacedWithoutRepair) {
    const std::string device = "linux-ATTACK-TEST";
    std::filesystem::create_directories(state.path() / "state");
    std::ofstream(state.path() / "state" / "defaults.json")
        << R"({"deviceID":")" << device << "\"}\n";
    const auto where = "127.0.0.1:" + std::to_string(controlPort());
    const auto wav = (state.path() / "heard.wav").string();
    const auto first =
        listen({"--connect", where, "--wav", wav, "--duration", "1"}, confirmOnPanel());
    ASSERT_EQ(first.exitCode, 0) << first.output;

    Monitor::KeychainPairingTrustStore listenerKeys(
        "kaldro-listen.trusted-plugins", Platform::Keychain(state.path() / "state" / "keys"));
    const auto kept = listenerKeys.longTermKey("mac-TEST");
    ASSERT_TRUE(kept.has_value());

    // The plug-in no longer proves the key: as a program posing as it would not.
    world.trustStore->remove(device);
    const auto refused = listen({"--connect", where, "--wav", wav, "--duration", "1"});
    EXPECT_EQ(refused.exitCode, 6) << refused.output;
    EXPECT_NE(refused.output.find("--repair"), std::string::npos) << refused.output;
    EXPECT_EQ(listenerKeys.longTermKey("mac-TEST"), kept);

    confirmed = false;
    const auto repaired =
        listen({"--connect", where, "--wav", wav, "--duration", "1", "--repair"}, confirmOnPanel());
    EXPECT_EQ(repaired.exitCode, 0) << repaired.output;
    EXPECT_EQ(listenerKeys.longTermKey("mac-TEST"), world.trustStore->longTermKey(device));
    EXPECT_NE(listenerKeys.longTermKey("mac-TEST"), kept);
}

}  // namespace
}  // namespace ListenTesting
