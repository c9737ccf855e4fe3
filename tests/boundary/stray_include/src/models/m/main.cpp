#include "models/m/twin.hpp"
  #  include <runtime/log.hpp>
