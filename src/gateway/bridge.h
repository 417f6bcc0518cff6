#pragma once

#include <string>

namespace zelt_io::gateway {

// One configured bridge: it listens on its local side and forwards every
// accepted connection to its forward side. Owned by the Gateway.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // The bridge's configured name.
  virtual const std::string &name() const = 0;
  // Arms one accept on every lane.
  virtual void Start() = 0;
};

}  // namespace zelt_io::gateway
