#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/foundation/Bytes.h"

namespace Platform {

// Generic-password items kept per user, with the operations and statuses of a platform
// keychain: copy-matching, update, add, delete.
//
// Each item is one 0600 file in a 0700 directory (by default under the user's data
// directory), named by a hash of its service and account so that no outside text becomes a
// path. Files are replaced atomically (written beside, flushed, renamed over), and changes
// are serialised across threads and processes by an advisory lock on the directory. Nothing
// is synchronised anywhere. A file that cannot be read or parsed is no item: it reads as not
// found, and adding over it repairs it.
class Keychain {
  public:
    using Status = std::int32_t;
    static constexpr Status errSecSuccess = 0;
    static constexpr Status errSecItemNotFound = -25300;
    static constexpr Status errSecDuplicateItem = -25299;
    static constexpr Status errSecParam = -50;
    static constexpr Status errSecIO = -36;

    enum class ItemClass { genericPassword };
    enum class Accessibility { afterFirstUnlockThisDeviceOnly, afterFirstUnlock, whenUnlocked };
    enum class MatchLimit { one };

    // Selects items: class, service and account must match; an item is never synchronizable,
    // so a query asking for synchronizable items matches nothing.
    struct Query {
        ItemClass itemClass = ItemClass::genericPassword;
        std::string service;
        std::string account;
        bool synchronizable = false;
        bool returnData = false;
        MatchLimit matchLimit = MatchLimit::one;
    };

    // What add sets and update changes; absent fields are left as they are.
    struct Attributes {
        std::optional<Bytes> valueData;
        std::optional<Accessibility> accessible;
        std::optional<std::string> label;
    };

    // The user's store: $XDG_DATA_HOME/keychains/login (default ~/.local/share/...).
    static std::filesystem::path defaultRoot();

    explicit Keychain(std::filesystem::path root = defaultRoot());

    // errSecSuccess with the item's data in `data` when the query asks for it, and its
    // accessibility and label in `attributes` when given; or errSecItemNotFound.
    Status copyMatching(const Query& query, std::optional<Bytes>* data,
                        Attributes* attributes = nullptr) const;
    Status update(const Query& query, const Attributes& changes) const;
    // errSecDuplicateItem if the item exists.
    Status add(const Query& item, const Attributes& attributes) const;
    Status deleteItems(const Query& query) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

}  // namespace Platform
