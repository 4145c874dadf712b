#pragma once
// Adds members to a map as a reader decodes them. The map's own insert looks each key up by
// walking the members, so a message of n keys would cost n² comparisons on the event loop;
// past a few members the builder keeps an index of the keys for the rest of the map.

#include <corvane/value.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace corvane::detail {

class MapBuilder {
public:
    /// Below this many members a walk over the keys is quicker than any index.
    static constexpr std::size_t indexed_from = 32;

    explicit MapBuilder(Value::object_t& map) : map_(&map) {}

    /// Adds the member and returns its value. A repeated key keeps its first position and
    /// takes the last value, as the map's own insert does.
    Value& insert(std::string&& key, Value&& value) {
        Value::object_t& map = *map_;
        if (map.size() >= indexed_from) return insert_indexed(std::move(key), std::move(value));
        if (auto it = map.find(key); it != map.end()) return it->second = std::move(value);
        map.emplace_back(std::move(key), std::move(value));
        return map.back().second;
    }

private:
    // The index of the keys, kept apart so that a small map's builder is two pointers wide.
    struct Index;
    struct DropIndex {
        void operator()(Index* index) const;
    };

    Value& insert_indexed(std::string&& key, Value&& value);

    Value::object_t* map_;
    std::unique_ptr<Index, DropIndex> index_;
};

}  // namespace corvane::detail
