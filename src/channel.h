#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace sightcheck {

// A hand-off queue of capacity 0: send returns only once a receiver has taken the item. Closed
// once by its sender; every receive after that, waiting ones included, returns end (nullopt).
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel was already closed; the item is then dropped.
  bool send(T item) {
    std::unique_lock<std::mutex> lock(mutex);
    // Senders take turns for the one slot.
    slotFree.wait(lock, [&] { return !slot.has_value() || closed; });
    if (closed)
      return false;
    slot.emplace(std::move(item));
    const uint64_t ticket = ++sent;
    itemReady.notify_one();
    itemTaken.wait(lock, [&] { return taken >= ticket || closed; });
    if (taken < ticket) {
      // Closed while waiting: nobody took it.
      slot.reset();
      slotFree.notify_one();
      return false;
    }
    return true;
  }

  std::optional<T> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    itemReady.wait(lock, [&] { return slot.has_value() || closed; });
    // An item still offered at close is not taken: its send reports false instead.
    if (closed)
      return std::nullopt;
    std::optional<T> item(std::move(slot));
    slot.reset();
    ++taken;
    itemTaken.notify_all();
    slotFree.notify_one();
    return item;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    itemReady.notify_all();
    itemTaken.notify_all();
    slotFree.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable itemReady;
  std::condition_variable itemTaken;
  std::condition_variable slotFree;
  std::optional<T> slot;
  uint64_t sent = 0;
  uint64_t taken = 0;
  bool closed = false;
};

}  // namespace sightcheck
