/*
 * Keeps one registry root in memory as a tree of Key nodes, each owning its subkeys and typed
 * values in two NamedLists. A NamedList pairs a vector kept in insertion order with a hash map
 * from the case-folded name to the vector position, so lookups ignore letter case while listings
 * keep the first spelling and order. Every hive call splits the path with SplitKeyPath and walks
 * down from root_: FindKey stops at the first missing piece and MakeKey creates it. VisitKeys
 * walks the same tree depth-first to hand each key's path and values to a visitor.
 */
#include "platform/settings_hive.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/text.h"

namespace revanto {

namespace {

// Registry type numbers that the values are built with.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;

}  // namespace

// "\SOFTWARE\\Belmora\" -> {"SOFTWARE", "Belmora"}.
std::vector<std::string_view> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The loop runs one position past the end so the last piece is flushed. The i > start test
    // drops the empty pieces left by leading, trailing or doubled backslashes: for the text \A\\B,
    // pieces "A" and "B" are pushed and the three empty ones are skipped.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            if (i > start) {
                // The pieces are views into `path`, so the caller's text must outlive the returned
                // vector.
                pieces.push_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return pieces;
}

std::string_view SettingsRootName(SettingsRoot root) {
    // Any root other than LocalMachine is named HKEY_CURRENT_USER.
    return root == SettingsRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// ---------------------------------------------------------------------------------------------------------------
// Values and the hive

SettingsValue SettingsValue::String(std::string text) {
    return SettingsValue{.type = SettingsValueType::String, .text = std::move(text), .registryType = kRegSz};
}

SettingsValue SettingsValue::ExpandString(std::string text) {
    return SettingsValue{
        .type = SettingsValueType::ExpandString, .text = std::move(text), .registryType = kRegExpandSz};
}

SettingsValue SettingsValue::Dword(uint32_t number) {
    return SettingsValue{.type = SettingsValueType::Dword, .dword = number, .registryType = kRegDword};
}

SettingsValue SettingsValue::Raw(uint32_t registryType, std::vector<uint8_t> bytes) {
    // Raw always gives type Other, even for registry type 1, 2 or 4, so checks on `type` treat
    // such a value as neither a string nor a DWORD.
    return SettingsValue{.type = SettingsValueType::Other, .registryType = registryType, .bytes = std::move(bytes)};
}

namespace {

// Entries in the order they were first added, found by name without regard to letter case.
template <typename T>
class NamedList {
public:
    using Entry = std::pair<std::string, T>;

    T* Find(std::string_view name) {
        auto it = index_.find(FoldLetterCase(name));
        // The returned pointer points into entries_ and is invalidated by a FindOrAdd that grows
        // the vector or by any Remove.
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // The non-const lookup does not modify the list; the cast only lets both overloads share one
    // body.
    const T* Find(std::string_view name) const { return const_cast<NamedList*>(this)->Find(name); }

    // The entry of that name; a new one, spelled `name`, when there is none.
    T& FindOrAdd(std::string_view name) {
        // try_emplace inserts the folded name with the next position only when it is absent.
        // Setting "Foo" after "FOO" therefore returns the existing entry and keeps the spelling
        // "FOO".
        auto [it, added] = index_.try_emplace(FoldLetterCase(name), entries_.size());
        if (added) {
            entries_.emplace_back(std::string(name), T());
        }
        return entries_[it->second].second;
    }

    bool Remove(std::string_view name) {
        auto it = index_.find(FoldLetterCase(name));
        if (it == index_.end()) {
            return false;
        }
        // Erasing shifts every later entry down by one, so the whole index is rebuilt: removing
        // "b" from [a, b, c] moves c from position 2 to 1.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
        index_.clear();
        for (size_t i = 0; i < entries_.size(); ++i) {
            index_.emplace(FoldLetterCase(entries_[i].first), i);
        }
        return true;
    }

    const std::vector<Entry>& Entries() const { return entries_; }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Entry& entry : entries_) {
            names.push_back(entry.first);
        }
        return names;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // folded name -> position in entries_
};

}  // namespace

struct SettingsHive::Key {
    // Subkeys are held through unique_ptr, so a Key* from FindSubkey stays valid when the subkeys
    // vector reallocates, because only the pointers move.
    NamedList<std::unique_ptr<Key>> subkeys;
    NamedList<SettingsValue> values;

    Key* FindSubkey(std::string_view name) const {
        const std::unique_ptr<Key>* found = subkeys.Find(name);
        return found == nullptr ? nullptr : found->get();
    }

    Key& Subkey(std::string_view name) {
        std::unique_ptr<Key>& subkey = subkeys.FindOrAdd(name);
        // FindOrAdd value-initialises a new entry to a null pointer, so a node is allocated only
        // for a newly added name.
        if (!subkey) {
            subkey = std::make_unique<Key>();
        }
        return *subkey;
    }
};

SettingsHive::SettingsHive() : root_(std::make_unique<Key>()) {}
SettingsHive::~SettingsHive() = default;
SettingsHive::SettingsHive(SettingsHive&&) noexcept = default;
SettingsHive& SettingsHive::operator=(SettingsHive&&) noexcept = default;

SettingsHive::Key* SettingsHive::FindKey(std::string_view key) const {
    // An empty path, or one made only of backslashes, splits into no pieces and yields the root
    // itself.
    Key* current = root_.get();
    for (std::string_view piece : SplitKeyPath(key)) {
        current = current->FindSubkey(piece);
        if (current == nullptr) {
            return nullptr;
        }
    }
    return current;
}

SettingsHive::Key& SettingsHive::MakeKey(std::string_view key) {
    Key* current = root_.get();
    for (std::string_view piece : SplitKeyPath(key)) {
        // MakeKey cannot fail: each missing piece is created on the way down, keeping the spelling
        // used here.
        current = &current->Subkey(piece);
    }
    return *current;
}

bool SettingsHive::KeyExists(std::string_view key) const {
    return FindKey(key) != nullptr;
}

std::vector<std::string> SettingsHive::SubkeyNames(std::string_view key) const {
    const Key* found = FindKey(key);
    return found == nullptr ? std::vector<std::string>() : found->subkeys.Names();
}

std::vector<std::string> SettingsHive::ValueNames(std::string_view key) const {
    const Key* found = FindKey(key);
    return found == nullptr ? std::vector<std::string>() : found->values.Names();
}

const SettingsValue* SettingsHive::FindValue(std::string_view key, std::string_view name) const {
    const Key* found = FindKey(key);
    return found == nullptr ? nullptr : found->values.Find(name);
}

void SettingsHive::CreateKey(std::string_view key) {
    MakeKey(key);
}

void SettingsHive::SetValue(std::string_view key, std::string_view name, SettingsValue value) {
    // An existing value keeps its name spelling and position; only its contents are replaced.
    MakeKey(key).values.FindOrAdd(name) = std::move(value);
}

void SettingsHive::SetString(std::string_view key, std::string_view name, std::string text) {
    SetValue(key, name, SettingsValue::String(std::move(text)));
}

void SettingsHive::SetExpandString(std::string_view key, std::string_view name, std::string text) {
    SetValue(key, name, SettingsValue::ExpandString(std::move(text)));
}

void SettingsHive::SetDword(std::string_view key, std::string_view name, uint32_t value) {
    SetValue(key, name, SettingsValue::Dword(value));
}

bool SettingsHive::DeleteKey(std::string_view key) {
    std::vector<std::string_view> pieces = SplitKeyPath(key);
    if (pieces.empty()) {
        return false;
    }
    Key* parent = root_.get();
    // This walks to the parent of the last piece and stops early once a step is missing. For
    // "A\B\C" it descends to A, then B, and removes C from B.
    for (size_t i = 0; i + 1 < pieces.size() && parent != nullptr; ++i) {
        parent = parent->FindSubkey(pieces[i]);
    }
    return parent != nullptr && parent->subkeys.Remove(pieces.back());
}

void SettingsHive::VisitKeys(const KeyVisitor& visit) const {
    // std::function lets the lambda call itself; the recursion depth equals the key depth.
    std::function<void(const Key&, const std::string&)> walk = [&](const Key& key, const std::string& path) {
        visit(path, key.values.Entries());
        for (const auto& [name, subkey] : key.subkeys.Entries()) {
            // Children of the root get no leading separator, so paths come out as "A", then "A\B".
            walk(*subkey, path.empty() ? name : path + "\\" + name);
        }
    };
    walk(*root_, std::string());
}

bool SettingsHive::DeleteValue(std::string_view key, std::string_view name) {
    Key* found = FindKey(key);
    return found != nullptr && found->values.Remove(name);
}

}  // namespace revanto
