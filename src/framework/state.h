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
#include <vector>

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
    bool added = states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    if (added) names_.emplace_back(T::kTypeName);
    return added;
  }
  // Whether a type of this name is registered: its full module path, or its last component
  // ("RecorderState"). The command table names states this way so that it names no module.
  bool has_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (std::string_view full : names_) {
      if (full == name) return true;
      if (full.size() > name.size() + 2 && full.ends_with(name) &&
          full.substr(full.size() - name.size() - 2, 2) == "::")
        return true;
    }
    return false;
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
  std::vector<std::string_view> names_;
};

}  // namespace zelqo
