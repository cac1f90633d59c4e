// Buffers for private-key material: every block of memory they give back (on destruction or when
// they grow) is overwritten with zeros first, so decoded key bodies, derived keys and rewritten
// key texts do not linger in freed memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::tunnel {

// Zeroes memory before handing it back to the system.
void wipe_memory(void* data, std::size_t size);

template <typename T> struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U> WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* data, std::size_t count) {
    wipe_memory(data, count * sizeof(T));
    std::allocator<T>().deallocate(data, count);
  }

  template <typename U> bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline SecretBytes secret_bytes(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

inline std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace lanternix::tunnel
