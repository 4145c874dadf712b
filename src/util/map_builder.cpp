#include "util/map_builder.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>

namespace corvane::detail {
namespace {

// The index holds places in the map; keys are hashed and compared where they are stored, so it
// stays right when the map's storage moves.
struct KeyHash {
    const Value::object_t* map;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}(map->data()[i].first); }
};
struct KeyEqual {
    const Value::object_t* map;
    bool operator()(std::size_t a, std::size_t b) const { return map->data()[a].first == map->data()[b].first; }
};

}  // namespace

struct MapBuilder::Index {
    // Room for as many keys as the map has room for: a reader that knows the count has reserved it.
    explicit Index(const Value::object_t& map) : places(map.capacity(), KeyHash{&map}, KeyEqual{&map}) {
        for (std::size_t i = 0; i < map.size(); ++i) places.insert(i);
    }
    std::unordered_set<std::size_t, KeyHash, KeyEqual> places;
};

void MapBuilder::DropIndex::operator()(Index* index) const { delete index; }

Value& MapBuilder::insert_indexed(std::string&& key, Value&& value) {
    Value::object_t& map = *map_;
    if (!index_) index_.reset(new Index(map));
    // The member is placed last, then looked up by its place: a key met before takes the value
    // and gives the place back.
    map.emplace_back(std::move(key), std::move(value));
    const auto [at, added] = index_->places.insert(map.size() - 1);
    if (added) return map.back().second;
    Value& kept = map.data()[*at].second;
    kept = std::move(map.back().second);
    map.pop_back();
    return kept;
}

}  // namespace corvane::detail
