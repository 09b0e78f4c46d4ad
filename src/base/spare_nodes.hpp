// SpareNodes keeps the nodes of entries taken out of a std::map, for the entries put in after
// them: a map whose entries come and go with every request (timers, cancellation callbacks) then
// costs no allocation per entry once it has warmed up.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tellwyn::base {

template <class Map>
class SpareNodes {
 public:
  // most bounds the nodes kept; beyond it a node is freed as an erase would free it.
  explicit SpareNodes(std::size_t most) : most_(most) {}

  // Put inserts key and value into m, in a kept node when there is one.
  void Put(Map& m, typename Map::key_type key, typename Map::mapped_type value) {
    if (nodes_.empty()) {
      m.emplace(std::move(key), std::move(value));
      return;
    }
    auto node = std::move(nodes_.back());
    nodes_.pop_back();
    node.key() = std::move(key);
    node.mapped() = std::move(value);
    m.insert(std::move(node));
  }

  // Keep takes a node extracted from the map. What its value holds is let go of now, not when
  // the node is used again; an empty node (the key was not there) is ignored.
  void Keep(typename Map::node_type node) {
    if (!node) return;
    node.mapped() = typename Map::mapped_type();
    if (nodes_.size() < most_) nodes_.push_back(std::move(node));
  }

 private:
  std::vector<typename Map::node_type> nodes_;
  std::size_t most_;
};

}  // namespace tellwyn::base
