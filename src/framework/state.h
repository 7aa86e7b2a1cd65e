// The managed-state registry: one shared object per type, looked up by type from any thread.
// Each state type names itself with `static constexpr std::string_view kTypeName`, the full
// module path the registry reports.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "framework/fatal.h"

namespace zelqo {

template <class T>
concept ManagedState = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  // The builder's registration: a type registered twice is fatal.
  template <ManagedState T>
  void manage(std::shared_ptr<T> value) {
    if (!try_manage(std::move(value)))
      fatal("state for type '" + std::string(T::kTypeName) + "' is already being managed");
  }
  // The application handle's registration: reports whether it registered; otherwise the
  // value is dropped.
  template <ManagedState T>
  bool try_manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The optional form: nothing when the type is not registered.
  template <ManagedState T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The fatal form.
  template <ManagedState T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) fatal("state() called before manage() for " + std::string(T::kTypeName));
    return *p;
  }
  template <ManagedState T>
  std::shared_ptr<T> state_ptr() const {
    auto p = try_state<T>();
    if (!p) fatal("state() called before manage() for " + std::string(T::kTypeName));
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace zelqo
