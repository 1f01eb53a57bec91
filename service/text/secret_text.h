// Bytes that are a secret (a URL with its password, a proxy with its login), held so that
// memory given back holds no trace of them: the bytes are overwritten before their buffer is
// freed, when the text is destroyed or replaced. A std::string cannot promise that: it frees
// or reuses its buffer as it grows, shrinks and moves, without a word.
//
// Threads: as a value; one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  ~SecretText();
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void Wipe() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites the bytes of `text` and empties it: for the std::string that a secret had to
// pass through on its way (a parsed URL, an encoded message).
void WipeString(std::string* text) noexcept;

// Overwrites `size` bytes at `data` in a way the compiler may not leave out.
void WipeBytes(void* data, std::size_t size) noexcept;
