// Entries keyed by label (windows, web views), shared between the main thread
// and command threads behind one lock held only per operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo {

template <typename Entry>
class LabelRegistry {
 public:
  // False when the label is taken.
  bool insert(std::shared_ptr<Entry> entry) {
    std::scoped_lock guard(lock_);
    return by_label_.emplace(entry->label, entry).second;
  }
  std::shared_ptr<Entry> remove(std::string_view label) {
    std::scoped_lock guard(lock_);
    const auto it = by_label_.find(label);
    if (it == by_label_.end()) return nullptr;
    auto entry = std::move(it->second);
    by_label_.erase(it);
    return entry;
  }
  std::shared_ptr<Entry> find(std::string_view label) const {
    std::scoped_lock guard(lock_);
    const auto it = by_label_.find(label);
    return it == by_label_.end() ? nullptr : it->second;
  }
  // The first entry satisfying `match`.
  template <typename Match>
  std::shared_ptr<Entry> find_if(Match&& match) const {
    std::scoped_lock guard(lock_);
    for (const auto& [_, entry] : by_label_)
      if (match(*entry)) return entry;
    return nullptr;
  }
  bool contains(std::string_view label) const { return find(label) != nullptr; }
  bool empty() const {
    std::scoped_lock guard(lock_);
    return by_label_.empty();
  }
  std::vector<std::shared_ptr<Entry>> all() const {
    std::scoped_lock guard(lock_);
    std::vector<std::shared_ptr<Entry>> out;
    out.reserve(by_label_.size());
    for (const auto& [_, entry] : by_label_) out.push_back(entry);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> by_label_;
};

}  // namespace mirvo
