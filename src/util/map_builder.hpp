#pragma once
// Adds members to a map as a reader decodes them. The map's own insert looks each key up by
// walking the members, so a message of n keys would cost n² comparisons on the event loop;
// past a few members the builder keeps an index of the keys for the rest of the map.

#include <corvane/value.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::detail {

class MapBuilder {
public:
    /// Below this many members a walk over the keys is quicker than any index.
    static constexpr std::size_t indexed_from = 32;

    explicit MapBuilder(Value::object_t& map) : map_(&map) {}

    /// Adds the member and returns its value. A repeated key keeps its first position and
    /// takes the last value, as the map's own insert does.
    Value& insert(std::string key, Value value) {
        Value::object_t& map = *map_;
        if (!index_ && map.size() < indexed_from) {
            if (auto it = map.find(key); it != map.end()) return it->second = std::move(value);
            map.emplace_back(std::move(key), std::move(value));
            return map.back().second;
        }
        if (!index_) {
            index_.emplace(2 * indexed_from, KeyHash{map_}, KeyEqual{map_});
            for (std::size_t i = 0; i < map.size(); ++i) index_->insert(i);
        }
        // The member is placed last, then looked up by its place: a key met before takes the
        // value and gives the place back.
        map.emplace_back(std::move(key), std::move(value));
        const auto [at, added] = index_->insert(map.size() - 1);
        if (added) return map.back().second;
        Value& kept = map.data()[*at].second;
        kept = std::move(map.back().second);
        map.pop_back();
        return kept;
    }

private:
    // The index holds places in the map; keys are hashed and compared where they are stored,
    // so it stays right when the map's storage moves.
    struct KeyHash {
        const Value::object_t* map;
        std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}(map->data()[i].first); }
    };
    struct KeyEqual {
        const Value::object_t* map;
        bool operator()(std::size_t a, std::size_t b) const { return map->data()[a].first == map->data()[b].first; }
    };

    Value::object_t* map_;
    std::optional<std::unordered_set<std::size_t, KeyHash, KeyEqual>> index_;
};

}  // namespace corvane::detail
