/*
 * Checks that a trust store keeps one key per device ID, in memory and in a keychain made of
 * files, and how the files fare under damage and concurrent use. Each keychain test works in a
 * TemporaryRoot of its own and opens further store or Keychain objects on the same path to see
 * what the first one wrote. These objects have only the directory in common, so whatever one finds
 * of another's work has been through the files. The root is declared first in each test, so it is
 * destroyed after the stores that use it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Monitor/pairing/KeychainPairingTrustStore.h"

using Monitor::InMemoryPairingTrustStore;
using Monitor::KeychainPairingTrustStore;
using Platform::Keychain;
using Platform::SymmetricKey;
namespace fs = std::filesystem;

namespace {

// A fresh private directory for one test's keychain, removed afterwards.
class TemporaryRoot {
  public:
    TemporaryRoot() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "kaldro-keychain-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        path_ /= "nested/keychain";  // made on first write, intermediates too
    }
    // Two steps up from nested/keychain is the directory that mkdtemp made, so the intermediate
    // one goes too.
    ~TemporaryRoot() { fs::remove_all(path_.parent_path().parent_path()); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Masks out the file type bits. The struct starts zeroed, so a path that cannot be read gives 0,
// which matches neither mode expected below.
unsigned permissions(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Skips files with other extensions and does not descend into subdirectories. The iterator throws
// if the directory does not exist, so call this only after a first save.
std::vector<fs::path> itemFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().extension() == ".item") files.push_back(entry.path());
    }
    return files;
}

}  // namespace

TEST(InMemoryPairingTrustStore, SaveReplaceRemove) {
    InMemoryPairingTrustStore store;
    const auto first = SymmetricKey::random(), second = SymmetricKey::random();
    EXPECT_FALSE(store.longTermKey("phone-1"));
    EXPECT_TRUE(store.save(first, "phone-1"));
    EXPECT_EQ(*store.longTermKey("phone-1"), first);
    EXPECT_TRUE(store.save(second, "phone-1"));
    EXPECT_EQ(*store.longTermKey("phone-1"), second);
    store.remove("phone-2");
    store.remove("phone-1");
    EXPECT_FALSE(store.longTermKey("phone-1"));
}

TEST(KeychainPairingTrustStore, ItemsFollowTheLayout) {
    const TemporaryRoot root;
    KeychainPairingTrustStore store("test.service", Keychain(root.path()));
    const auto first = SymmetricKey::random(), second = SymmetricKey::random();
    EXPECT_FALSE(store.longTermKey("phone-1"));
    ASSERT_TRUE(store.save(first, "phone-1"));

    // Reads the item past the store, to check the attributes that the store does not hand out.
    Keychain keychain(root.path());
    Keychain::Query query{Keychain::ItemClass::genericPassword, "test.service", "phone-1", false,
                          true};
    std::optional<Platform::Bytes> data;
    Keychain::Attributes attributes;
    ASSERT_EQ(keychain.copyMatching(query, &data, &attributes), Keychain::errSecSuccess);
    EXPECT_EQ(*SymmetricKey::fromBytes(*data), first);
    EXPECT_EQ(attributes.label, "KALDRO Monitor");
    EXPECT_EQ(attributes.accessible, Keychain::Accessibility::afterFirstUnlockThisDeviceOnly);
    // The query is otherwise unchanged, so the item just found is now missed because of this flag
    // alone.
    query.synchronizable = true;  // nothing is ever synchronised
    EXPECT_EQ(keychain.copyMatching(query, &data), Keychain::errSecItemNotFound);

    ASSERT_TRUE(store.save(second, "phone-1"));  // an update
    EXPECT_EQ(*store.longTermKey("phone-1"), second);
    // Still one file: the second save replaced the item and did not add another.
    EXPECT_EQ(itemFiles(root.path()).size(), 1u);

    // Another service does not see it; a second store object (another process) does.
    EXPECT_FALSE(
        KeychainPairingTrustStore("other.service", Keychain(root.path())).longTermKey("phone-1"));
    EXPECT_EQ(
        *KeychainPairingTrustStore("test.service", Keychain(root.path())).longTermKey("phone-1"),
        second);

    store.remove("phone-1");
    store.remove("phone-1");  // removing a missing item is no error
    EXPECT_FALSE(store.longTermKey("phone-1"));
    EXPECT_TRUE(itemFiles(root.path()).empty());
}

TEST(KeychainPairingTrustStore, PrivateFilesAndAccountsThatAreNotPaths) {
    const TemporaryRoot root;
    KeychainPairingTrustStore store("test.service", Keychain(root.path()));
    // The length is given because the literal contains a NUL, where the constructor without a
    // length would stop. 16 characters of path, the newline, the NUL, the x and the literal's own
    // terminator make 20.
    const std::string hostile("../../etc/passwd\n\0x", 20);  // with its NUL
    ASSERT_TRUE(store.save(SymmetricKey::random(), hostile));
    ASSERT_TRUE(store.save(SymmetricKey::random(), "phone-2"));
    EXPECT_EQ(permissions(root.path()), 0700u);
    const auto files = itemFiles(root.path());
    // The listing covers only the root itself, so finding both items there shows that the slashes
    // and dots of the first ID were not followed as a path.
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        EXPECT_EQ(permissions(file), 0600u);
        EXPECT_EQ(file.parent_path(), root.path());
    }
    EXPECT_TRUE(store.longTermKey(hostile));
}

TEST(KeychainPairingTrustStore, DamagedItemsReadAsAbsentAndASaveRepairsThem) {
    const TemporaryRoot root;
    KeychainPairingTrustStore store("test.service", Keychain(root.path()));
    ASSERT_TRUE(store.save(SymmetricKey::random(), "phone-1"));
    const auto file = itemFiles(root.path()).at(0);
    std::string whole;
    // With NUL as the delimiter, getline reads on past line ends and takes the text as one string.
    std::getline(std::ifstream(file), whole, '\0');

    // Half an item, an empty file, bytes that are no text, an array in place of an object, and an
    // object with nothing but its class.
    const std::string damages[] = {whole.substr(0, whole.size() / 2), "", "\xff\xfe garbage", "[]",
                                   R"({"class":"genp"})"};
    for (const auto& damage : damages) {
        // The temporary stream closes at the end of the statement, so the damage is on disk before
        // the store reads.
        std::ofstream(file, std::ios::trunc) << damage;
        EXPECT_FALSE(store.longTermKey("phone-1")) << damage;
        const auto key = SymmetricKey::random();
        // The save has to succeed over an item that cannot be read. The next round damages the
        // same path again, so the repaired item must stay in the same file.
        EXPECT_TRUE(store.save(key, "phone-1")) << damage;
        EXPECT_EQ(*store.longTermKey("phone-1"), key) << damage;
    }

    // An item whose data is not 32 bytes is no key.
    Keychain keychain(root.path());
    Keychain::Query query{Keychain::ItemClass::genericPassword, "test.service", "phone-1", false,
                          false};
    Keychain::Attributes changes;
    // Only the data changes, so the item itself stays well formed. The keychain is used directly
    // because the store's save takes whole keys.
    changes.valueData = Platform::Bytes(31, 7);
    ASSERT_EQ(keychain.update(query, changes), Keychain::errSecSuccess);
    EXPECT_FALSE(store.longTermKey("phone-1"));
}

TEST(KeychainPairingTrustStore, SafeAcrossThreadsAndProcesses) {
    const TemporaryRoot root;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own store and keychain, so no lock inside a shared object can
            // help them.
            KeychainPairingTrustStore store("test.service", Keychain(root.path()));
            for (int i = 0; i < 25; ++i) {
                const auto key = SymmetricKey::random();
                EXPECT_TRUE(store.save(key, "shared"));
                EXPECT_TRUE(store.save(key, "own-" + std::to_string(t)));
                // Another thread may have replaced the key since the save above, so only its
                // presence can be checked. The "own-" item has a single writer and must match
                // exactly.
                EXPECT_TRUE(store.longTermKey("shared"));  // never a partial item
                EXPECT_EQ(*store.longTermKey("own-" + std::to_string(t)), key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // One shared item and one for each of the four threads, however often they were saved.
    EXPECT_EQ(itemFiles(root.path()).size(), 5u);

    const auto key = SymmetricKey::random();
    // Forks only after the threads are joined: the child gets a copy of the calling thread alone,
    // and a lock held by another thread at that moment would stay locked in it.
    const pid_t child = ::fork();
    // The child reports through its exit status, since the parent would not see a failed
    // expectation made here. Leaving by _exit skips the destructors; that of root would delete the
    // directory the parent still reads.
    if (child == 0) {
        KeychainPairingTrustStore store("test.service", Keychain(root.path()));
        ::_exit(store.save(key, "from-child") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(
        *KeychainPairingTrustStore("test.service", Keychain(root.path())).longTermKey("from-child"),
        key);
}

TEST(KeychainPairingTrustStore, ServiceComesFromTheIdentifierPrefix) {
    const auto service = KeychainPairingTrustStore::defaultService();
    const std::string suffix = ".kaldro.monitor.trusted-iphones";
    // Strictly longer, so some prefix must be present. It also keeps the subtraction below from
    // wrapping around.
    ASSERT_GT(service.size(), suffix.size());
    EXPECT_EQ(service.substr(service.size() - suffix.size()), suffix);
}
