#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemro::virt {

// The bytes a controller has received and not yet executed, oldest first.
// Taking from the front only moves a mark, so a long stream costs no
// copying; the space is given back once the taken part outweighs the rest.
class ReceiveBuffer {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(char byte) { data_.push_back(byte); }
  void clear() {
    data_.clear();
    head_ = 0;
  }
  std::string_view view() const { return std::string_view(data_).substr(head_); }
  // Removes `count` bytes from the front.
  void consume(size_t count) {
    head_ += count;
    if (head_ >= data_.size()) {
      clear();
    } else if (head_ > 4096 && head_ > data_.size() / 2) {
      data_.erase(0, head_);
      head_ = 0;
    }
  }

 private:
  std::string data_;
  size_t head_ = 0;
};

}  // namespace vemro::virt
