#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace vemro::link {

// Records that the layers above a link keep for it (the client protocol's
// pending confirmations and incident marks), of types the link does not
// know. The first use of a type makes its record (default-constructed),
// which then lives as long as the link. A record guards its own data: the
// mutex here is held only to find or make one, never while one is used,
// so it never makes anyone wait behind a command.
class Attachments {
 public:
  template <class T>
  T& get() {
    std::lock_guard lock(mutex_);
    for (const auto& [type, record] : records_) {
      if (type == std::type_index(typeid(T))) return *static_cast<T*>(record.get());
    }
    auto record = std::make_shared<T>();
    T& made = *record;
    records_.emplace_back(std::type_index(typeid(T)), std::move(record));
    return made;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> records_;
};

}  // namespace vemro::link
