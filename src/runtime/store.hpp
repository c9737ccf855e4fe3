// The world's records. For now the store carries the current actor only: the
// user on whose behalf the step in progress acts ("member" by default).
#pragma once

#include <string>

namespace tamsel {

inline constexpr const char* kDefaultActor = "member";

class Store {
 public:
  // REQUIRES: world lock held (both).
  const std::string& Actor() const { return actor_; }
  void SetActor(std::string actor) { actor_ = actor.empty() ? kDefaultActor : std::move(actor); }

 private:
  std::string actor_ = kDefaultActor;
};

}  // namespace tamsel
