// The object type of the agent's JSON values: members in insertion order, found by key in constant time.
// Order is what the agent writes back and logs; the hash index is what keeps a peer's object of 200,000
// keys from costing quadratic time to build, copy or look up. Small objects have no index: scanning a few
// keys is cheaper than hashing them.
//
// Keys are hashed with SipHash-1-3 under a key drawn at start, so a peer cannot choose keys that all fall
// into one slot.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace vok::platform::detail {

std::uint64_t json_key_hash(std::string_view key) noexcept;

// Same interface as nlohmann's ordered_map, which basic_json expects of its object type.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap : private std::vector<std::pair<const Key, T>, Allocator> {
    using Container = std::vector<std::pair<const Key, T>, Allocator>;

  public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = typename Container::value_type;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using reverse_iterator = typename Container::reverse_iterator;
    using const_reverse_iterator = typename Container::const_reverse_iterator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using allocator_type = typename Container::allocator_type;
    using reference = typename Container::reference;
    using const_reference = typename Container::const_reference;
    using key_compare = std::equal_to<>;  // transparent: lookups by string_view or char* copy no key

    using Container::begin;
    using Container::cbegin;
    using Container::cend;
    using Container::crbegin;
    using Container::crend;
    using Container::empty;
    using Container::end;
    using Container::get_allocator;
    using Container::max_size;
    using Container::rbegin;
    using Container::rend;
    using Container::size;

    JsonObjectMap() = default;
    explicit JsonObjectMap(const Allocator& alloc) : Container(alloc) {}
    template <class It>
    JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
        insert(first, last);
    }
    JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : JsonObjectMap(init.begin(), init.end(), alloc) {}

    template <class K>
    iterator find(const K& key) {
        return begin() + static_cast<difference_type>(position(key));
    }
    template <class K>
    const_iterator find(const K& key) const {
        return begin() + static_cast<difference_type>(position(key));
    }
    template <class K>
    size_type count(const K& key) const {
        return position(key) == size() ? 0 : 1;
    }
    template <class K>
    bool contains(const K& key) const {
        return position(key) != size();
    }

    template <class K>
    T& at(const K& key) {
        return const_cast<T&>(std::as_const(*this).at(key));
    }
    template <class K>
    const T& at(const K& key) const {
        const size_type pos = position(key);
        if (pos == size()) {
            throw std::out_of_range("key not found");
        }
        return member(pos).second;
    }

    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    // Adds the member unless the key is there already (then nothing changes), like std::map::emplace.
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        const size_type pos = position(key);
        if (pos != size()) {
            return {begin() + static_cast<difference_type>(pos), false};
        }
        append(std::forward<K>(key), std::forward<V>(value));
        return {std::prev(end()), true};
    }
    std::pair<iterator, bool> insert(value_type&& member) {
        return emplace(member.first, std::move(member.second));
    }
    std::pair<iterator, bool> insert(const value_type& member) {
        return emplace(member.first, member.second);
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) {
            insert(*first);
        }
    }

    // Sets the member: a new key goes to the end, a key seen before takes the value where it stands. This is
    // how a parsed text with a repeated key reads: the last value, at the first place.
    void insert_or_assign(Key&& key, T&& value) {
        const size_type pos = position(key);
        if (pos != size()) {
            member(pos).second = std::move(value);
        } else {
            append(std::move(key), std::move(value));
        }
    }

    template <class K>
    requires(!std::is_convertible_v<K, const_iterator>) size_type erase(const K& key) {
        const size_type pos = position(key);
        if (pos == size()) {
            return 0;
        }
        erase(begin() + static_cast<difference_type>(pos));
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(const_iterator pos) { return erase(begin() + (pos - cbegin())); }
    iterator erase(iterator first, iterator last) {
        const auto offset = first - begin();
        const auto removed = last - first;
        if (removed == 0) {
            return first;
        }
        // The keys are const, so the members after the gap are rebuilt in place rather than assigned.
        for (auto it = first; it + removed != end(); ++it) {
            it->~value_type();
            new (&*it) value_type(std::move(*(it + removed)));
        }
        Container::resize(size() - static_cast<size_type>(removed));
        if (!index_.empty()) {
            rebuild_index(index_.size());  // the members after the gap have moved
        }
        return begin() + offset;
    }

    void clear() noexcept {
        Container::clear();
        index_.clear();
    }

    void reserve(size_type n) {
        Container::reserve(n);
        if (n > kScanLimit && index_.size() < slots_for(n)) {
            rebuild_index(slots_for(n));
        }
    }

    friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
        return a.members() == b.members();
    }
    friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) {
        return a.members() <=> b.members();
    }
    friend bool operator<(const JsonObjectMap& a, const JsonObjectMap& b) {
        return a.members() < b.members();
    }

  private:
    static constexpr size_type kScanLimit = 8;

    const Container& members() const { return *this; }
    const value_type& member(size_type pos) const { return Container::operator[](pos); }
    value_type& member(size_type pos) { return Container::operator[](pos); }

    // A power of two that keeps the index at most half full with `n` members.
    static size_type slots_for(size_type n) { return std::bit_ceil(n * 2 + 1); }

    // The position of `key`, or size() when it is absent.
    template <class K>
    size_type position(const K& key) const {
        const std::string_view wanted(key);
        if (index_.empty()) {
            for (size_type i = 0; i < size(); ++i) {
                if (std::string_view(member(i).first) == wanted) {
                    return i;
                }
            }
            return size();
        }
        const size_type mask = index_.size() - 1;
        for (size_type slot = json_key_hash(wanted) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
            const size_type pos = index_[slot] - 1;
            if (std::string_view(member(pos).first) == wanted) {
                return pos;
            }
        }
        return size();
    }

    template <class K, class V>
    void append(K&& key, V&& value) {
        Container::emplace_back(std::forward<K>(key), std::forward<V>(value));
        if (index_.empty() && size() <= kScanLimit) {
            return;
        }
        if (index_.size() < slots_for(size())) {
            rebuild_index(slots_for(size()));  // doubles, so the rebuilds cost constant time per member
        } else {
            place(size() - 1);
        }
    }

    void place(size_type pos) {
        const size_type mask = index_.size() - 1;
        size_type slot = json_key_hash(member(pos).first) & mask;
        while (index_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        index_[slot] = static_cast<std::uint32_t>(pos + 1);
    }

    void rebuild_index(size_type slots) {
        index_.assign(slots, 0);
        for (size_type pos = 0; pos < size(); ++pos) {
            place(pos);
        }
    }

    std::vector<std::uint32_t> index_;  // slot -> position + 1, 0 for a free slot; empty for small objects
};

}  // namespace vok::platform::detail
