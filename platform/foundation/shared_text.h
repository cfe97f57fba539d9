// Immutable bytes shared by reference. Copying a SharedText copies a pointer,
// not the bytes, so a value held by several owners at once (a cache and the
// answers read from it) exists once in memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace vk {

class SharedText {
 public:
  SharedText() = default;
  // Adopts the string's buffer (no copy of the bytes).
  SharedText(std::string text) {  // NOLINT: implicit, a string is a text
    auto owned = std::make_shared<const std::string>(std::move(text));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  friend class SharedTextBuffer;
  std::shared_ptr<const void> owner_;
  const char* data_ = "";
  std::size_t size_ = 0;
};

// A writable buffer that becomes a SharedText without a copy. Its bytes start
// uninitialised: the caller fills them, as a read from a file does, so no
// time goes into zeroing what is overwritten at once.
class SharedTextBuffer {
 public:
  explicit SharedTextBuffer(std::size_t capacity)
      : bytes_(new char[capacity == 0 ? 1 : capacity]), capacity_(capacity) {}

  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

  // A larger buffer holding the first `keep` bytes of this one.
  void Grow(std::size_t capacity, std::size_t keep) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }

  // The first `size` bytes as a text; the buffer is spent.
  SharedText Finish(std::size_t size) && {
    SharedText text;
    std::shared_ptr<const char[]> shared(std::move(bytes_));
    text.data_ = shared.get();
    text.size_ = size;
    text.owner_ = std::move(shared);
    return text;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

}  // namespace vk
