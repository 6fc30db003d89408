#pragma once
// A max-heap of items, each kept with a float priority; the greatest priority
// sits at the root. The decoder pushes candidates with priority 1/score, so
// the root is the worst candidate and pop hands it out first.
//
//   auto queue = PriorityQueue<BeamNode>::with_capacity(128);
//   queue.push(std::move(node), 1.0f / node.score);
//   while (std::optional<BeamNode> worst = queue.pop()) ...
//
// Every comparison is a strict greater-than, so ties keep the order that the
// sift rules below give them (the decoder's batch order depends on it).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vela_local::server::beam_search {

template <typename T>
class PriorityQueue {
 public:
  // Room for `capacity` nodes before the array grows; not a limit.
  static PriorityQueue with_capacity(uint64_t capacity) {
    PriorityQueue queue;
    queue.heap_.reserve(capacity);
    return queue;
  }

  void push(T item, float priority) {
    heap_.push_back(std::make_unique<Node>(Node{std::move(item), priority}));
    size_t i = heap_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(priority > heap_[parent]->priority)) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  // Removes the root and returns its item; nothing when empty.
  std::optional<T> pop() {
    if (heap_.empty()) return std::nullopt;
    std::unique_ptr<Node> root = std::move(heap_.front());
    std::unique_ptr<Node> last = std::move(heap_.back());
    heap_.pop_back();
    if (heap_.empty()) return std::move(root->item);

    heap_.front() = std::move(last);
    const float cur = heap_.front()->priority;
    const size_t n = heap_.size();
    size_t i = 0;
    for (;;) {
      const size_t l = 2 * i + 1;
      const size_t r = 2 * i + 2;
      size_t c = i;
      // With two children an equal pair sends the node right and it passes a
      // child of equal priority; with only a left child it stays above one.
      if (r < n) {
        c = heap_[l]->priority > heap_[r]->priority ? l : r;
      } else if (l < n && heap_[l]->priority > cur) {
        c = l;
      }
      if (c == i || cur > heap_[c]->priority) break;
      std::swap(heap_[i], heap_[c]);
      i = c;
    }
    return std::move(root->item);
  }

  uint64_t len() const { return heap_.size(); }

 private:
  struct Node {
    T item;
    float priority;
  };

  PriorityQueue() = default;

  // Nodes are allocated one by one so that sifting swaps pointers, never items.
  std::vector<std::unique_ptr<Node>> heap_;
};

}  // namespace vela_local::server::beam_search
