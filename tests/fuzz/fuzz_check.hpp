#pragma once
// What the fuzz targets share: a check that names the broken property before aborting (libFuzzer
// then saves the input), and a reader that takes small numbers off the front of an input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace routegate::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) ::routegate::fuzz::fail(#cond, __FILE__, __LINE__);                               \
  } while (0)

// Takes bytes off the front of the input; past its end every read gives zero.
class Bytes {
public:
  Bytes(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | byte();
    return v;
  }
  std::string_view take(std::size_t n) {
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(s.size());
    return s;
  }
  std::string_view rest() const { return rest_; }

private:
  std::string_view rest_;
};

// How a message is cut into reads: the input begins with a count byte (its low four bits) and
// that many size bytes; the reads take 1 + size bytes in turn, cycling. A count of 0 gives the
// whole message in one read.
class Splits {
public:
  explicit Splits(Bytes& in) {
    count_ = in.byte() & 15;
    for (std::size_t i = 0; i < count_; ++i)
      sizes_[i] = in.byte();
  }
  // Size of the next read; 0 means "all that is left".
  std::size_t next() {
    if (count_ == 0) return 0;
    std::size_t n = std::size_t{sizes_[at_]} + 1;
    at_ = (at_ + 1) % count_;
    return n;
  }

private:
  std::uint8_t sizes_[15] = {};
  std::size_t count_ = 0;
  std::size_t at_ = 0;
};

// The bytes of one connection, arriving in reads of the chosen sizes.
class Wire {
public:
  Wire(std::string_view bytes, Splits splits) : bytes_(bytes), splits_(splits) {}
  // Appends the next read to `pending`; false at the end of the input.
  bool read(std::string& pending) {
    if (bytes_.empty()) return false;
    std::size_t n = splits_.next();
    if (n == 0 || n > bytes_.size()) n = bytes_.size();
    pending.append(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return true;
  }

private:
  std::string_view bytes_;
  Splits splits_;
};

} // namespace routegate::fuzz
