#include "service/text/secret_text.h"

#include <string.h>

#include <utility>

SecretText::SecretText(std::string_view text)
    : data_(new char[text.size()]), size_(text.size()) {
  text.copy(data_.get(), text.size());
}

SecretText::~SecretText() { Wipe(); }

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretText::Wipe() noexcept {
  if (data_) WipeBytes(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void WipeString(std::string* text) noexcept {
  WipeBytes(text->data(), text->size());
  text->clear();
}

void WipeBytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}
