/*
 * Stores password items as one JSON file each, under a name hashed from service and account.
 * Lookups read without a lock, since files are replaced whole, while changes first take the
 * directory's lock and then read, check and write under it. A file that fails any check while
 * being read counts as absent. Buffers that held an item's data are overwritten at several points
 * along these paths.
 */
#include "Platform/keychain/Keychain.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "Platform/foundation/Base64.h"
#include "Platform/foundation/FileSystem.h"

namespace Platform {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Indexed by the value of `Accessibility`, so the order must match the enum: `whenUnlocked` is 2
// and picks the third name. `copyMatching` casts the index back.
constexpr std::string_view accessibilityNames[] = {"afterFirstUnlockThisDeviceOnly",
                                                   "afterFirstUnlock", "whenUnlocked"};

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The item's file name: a hash of service and account, never the texts themselves.
std::string fileName(const std::string& service, const std::string& account) {
    Bytes key;
    key.insert(key.end(), service.begin(), service.end());
    // The zero byte separates the two texts; without it "ab" with "c" and "a" with "bc" would hash
    // the same input.
    key.push_back(0);
    key.insert(key.end(), account.begin(), account.end());
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // SHA-256 gives 32 bytes, so the name is 64 hexadecimal digits between "genp-" and ".item", 74
    // characters in all.
    EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return "genp-" + hex(digest) + ".item";
}

struct Item {
    std::string service;
    std::string account;
    Bytes data;
    std::string accessible;
    std::string label;
};

// Gives the item only if the file parses, has every field in the right type and belongs to the
// queried service and account. Each failure looks the same to the caller: no item.
std::optional<Item> readItem(const fs::path& path, const Keychain::Query& query) {
    auto text = FileSystem::readFile(path, 1 << 20);
    if (!text) return std::nullopt;
    const auto parsed = json::parse(*text, nullptr, false);
    // The raw text contains the encoded secret, so it is overwritten once parsed, before the
    // outcome of the parse is looked at.
    OPENSSL_cleanse(text->data(), text->size());
    if (!parsed.is_object()) return std::nullopt;
    // `at` throws for a missing field and `get` for a wrong type; both exceptions derive from
    // `json::exception`.
    try {
        Item item;
        if (parsed.at("class").get<std::string>() != "genp") return std::nullopt;
        item.service = parsed.at("service").get<std::string>();
        item.account = parsed.at("account").get<std::string>();
        if (parsed.at("synchronizable").get<bool>()) return std::nullopt;
        auto data = base64Decoded(parsed.at("data").get_ref<const std::string&>());
        if (!data) return std::nullopt;
        item.data = std::move(*data);
        item.accessible = parsed.at("accessible").get<std::string>();
        item.label = parsed.at("label").get<std::string>();
        // A hash collision or a file copied under another name is not this item.
        if (item.service != query.service || item.account != query.account) return std::nullopt;
        return item;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Writes the item beside its final name, flushes it and renames it over: readers see the old
// item or the new one, never a part.
Keychain::Status writeItem(const fs::path& path, const Item& item) {
    // These are the fields `readItem` demands. Renaming or dropping one here alone would make
    // newly written items read as not found.
    json object = {{"class", "genp"},
                   {"service", item.service},
                   {"account", item.account},
                   {"synchronizable", false},
                   {"accessible", item.accessible},
                   {"label", item.label},
                   {"data", base64Encoded(item.data)}};
    std::string text;
    try {
        text = object.dump();
    } catch (const json::exception&) {
        return Keychain::errSecParam;  // a service, account or label that is not UTF-8
    }
    const auto error = FileSystem::writeAtomically(path, text, 0600);
    // Wiped before the error is examined, so a failed write clears the text too.
    OPENSSL_cleanse(text.data(), text.size());
    if (error) return Keychain::errSecIO;
    return Keychain::errSecSuccess;
}

// Holds the directory's advisory lock: one change at a time across threads and processes.
class ChangeLock {
  public:
    // The directory must exist before this opens the lock file in it, which is why `update` and
    // `add` call `prepare` first.
    explicit ChangeLock(const fs::path& root) {
        fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // Waits for the current holder; a wait interrupted by a signal is started again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~ChangeLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The private directory, made if missing (0700, intermediates too); false if it cannot be
// made or is not a directory.
bool prepare(const fs::path& root) {
    if (FileSystem::createDirectories(root, 0700)) return false;
    ::chmod(root.c_str(), 0700);  // a directory that already existed gets private too
    return true;
}

// Items are written with `synchronizable` false, so a query for synchronizable ones can be
// answered without touching the disk.
bool isSelectable(const Keychain::Query& query) {
    return !query.synchronizable;
}

}  // namespace

// Relative paths in the environment are ignored, since they would make the store depend on the
// working directory.
fs::path Keychain::defaultRoot() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return fs::path(data) / "keychains" / "login";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* user = ::getpwuid(::getuid());  // no HOME: the account's own directory
        // `pw_dir` points into storage that later `getpwuid` calls may reuse; it is copied into a
        // path straight away.
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    return fs::path(home != nullptr ? home : "/nonexistent") / ".local" / "share" / "keychains" /
           "login";
}

Keychain::Keychain(fs::path root) : root_(std::move(root)) {}

// Either output pointer may be null. The data is handed over only if the query asks for it and
// `data` is given.
Keychain::Status Keychain::copyMatching(const Query& query, std::optional<Bytes>* data,
                                        Attributes* attributes) const {
    if (!isSelectable(query)) return errSecItemNotFound;
    auto item = readItem(root_ / fileName(query.service, query.account), query);
    if (!item) return errSecItemNotFound;
    if (attributes != nullptr) {
        attributes->label = item->label;
        // Cleared first, so a stored name that matches none of the known ones reads as absent
        // instead of leaving the caller's earlier value.
        attributes->accessible.reset();
        for (std::size_t i = 0; i < std::size(accessibilityNames); ++i) {
            if (item->accessible == accessibilityNames[i])
                attributes->accessible = static_cast<Accessibility>(i);
        }
    }
    if (query.returnData && data != nullptr) *data = std::move(item->data);
    // Data that was not moved out to the caller is overwritten before the item is destroyed.
    if (!item->data.empty()) OPENSSL_cleanse(item->data.data(), item->data.size());
    return errSecSuccess;
}

// The item is read after the lock is taken, so the fields left alone come from the latest version
// and a concurrent change to them is not undone.
Keychain::Status Keychain::update(const Query& query, const Attributes& changes) const {
    if (!isSelectable(query)) return errSecItemNotFound;
    if (!prepare(root_)) return errSecIO;
    const ChangeLock lock(root_);
    if (!lock.held()) return errSecIO;
    const auto path = root_ / fileName(query.service, query.account);
    auto item = readItem(path, query);
    if (!item) return errSecItemNotFound;
    if (changes.valueData) item->data = *changes.valueData;
    if (changes.accessible)
        item->accessible = accessibilityNames[static_cast<std::size_t>(*changes.accessible)];
    if (changes.label) item->label = *changes.label;
    const auto status = writeItem(path, *item);
    OPENSSL_cleanse(item->data.data(), item->data.size());
    return status;
}

// The duplicate check and the write share one lock, so of two processes adding the same item, one
// gets `errSecDuplicateItem`.
Keychain::Status Keychain::add(const Query& query, const Attributes& attributes) const {
    if (query.synchronizable) return errSecParam;  // nothing leaves this device
    if (!prepare(root_)) return errSecIO;
    const ChangeLock lock(root_);
    if (!lock.held()) return errSecIO;
    const auto path = root_ / fileName(query.service, query.account);
    if (readItem(path, query)) return errSecDuplicateItem;
    // Absent attributes become empty data, `whenUnlocked` and an empty label.
    Item item{query.service, query.account, attributes.valueData.value_or(Bytes{}),
              std::string(accessibilityNames[static_cast<std::size_t>(
                  attributes.accessible.value_or(Accessibility::whenUnlocked))]),
              attributes.label.value_or("")};
    const auto status = writeItem(path, item);
    OPENSSL_cleanse(item.data.data(), item.data.size());
    return status;
}

Keychain::Status Keychain::deleteItems(const Query& query) const {
    if (!isSelectable(query)) return errSecItemNotFound;
    // Unlike `update` and `add`, deleting does not create the directory: if it is missing, there
    // is nothing to delete.
    std::error_code error;
    if (!fs::is_directory(root_, error)) return errSecItemNotFound;
    const ChangeLock lock(root_);
    if (!lock.held()) return errSecIO;
    // The name belongs to this service and account alone: a damaged file under it goes too,
    // so that forgetting a device leaves none of its key behind.
    const auto path = root_ / fileName(query.service, query.account);
    // The file is removed without being read. ENOENT means there was no item; other errors are
    // reported as I/O failures.
    if (::unlink(path.c_str()) == 0) return errSecSuccess;
    return errno == ENOENT ? errSecItemNotFound : errSecIO;
}

}  // namespace Platform
