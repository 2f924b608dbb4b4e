#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// A text of the run that one thread replaces while others read it (the
// gateway's reader writes what the other process sends while the workflow and
// the analytics read it): assigned and read whole under a lock of its own, so
// a reader gets either the old value or the new one. It reads as a
// std::string wherever one is taken by value or const reference; there is no
// pointer into it, since the next write would free it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  SharedText& operator=(std::string value) {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
    return *this;
  }

  std::string get() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  operator std::string() const { return get(); }

  bool empty() const {
    std::lock_guard hold(lock_);
    return value_.empty();
  }
  size_t size() const {
    std::lock_guard hold(lock_);
    return value_.size();
  }

  friend bool operator==(const SharedText& text, std::string_view other) {
    std::lock_guard hold(text.lock_);
    return text.value_ == other;
  }
  friend bool operator==(const SharedText& text, const SharedText& other) {
    return text.get() == other.get();
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.get();
  }

 private:
  mutable std::mutex lock_;
  std::string value_;
};
