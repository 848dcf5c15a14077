// An event sink that remembers every emission, for tests that watch the
// host's built-in events.
#pragma once

#include "host/events.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace mirvo::test {

// Holds every emission under lock_, so emit and the test's take or snapshot may run on different
// threads.
class RecordingSink final : public mirvo::EventSink {
 public:
  struct Emission {
    mirvo::EmitTarget::Kind kind;
    std::string label;
    std::string event;
    std::string payload;  // compact JSON
  };

  void emit(const mirvo::EmitTarget& target, std::string_view event, const mirvo::Json& payload) override {
    std::scoped_lock guard(lock_);
    // The payload is stored as dump() text, so later changes to the Json leave it unchanged.
    emissions_.push_back({target.kind, target.label, std::string(event), payload.dump()});
  }
  // Returns keep_open for every label; the atomic lets a test change it without taking lock_.
  bool prevents_close(std::string_view) override { return keep_open; }

  // Empties the record, so a second take returns only newer emissions, while snapshot leaves it
  // untouched.
  std::vector<Emission> take() {
    std::scoped_lock guard(lock_);
    return std::exchange(emissions_, {});
  }
  std::vector<Emission> snapshot() const {
    std::scoped_lock guard(lock_);
    return emissions_;
  }

  std::atomic<bool> keep_open = false;

 private:
  mutable std::mutex lock_;
  std::vector<Emission> emissions_;
};

}  // namespace mirvo::test
