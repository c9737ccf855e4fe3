#pragma once
#include "runtime/twinapi.hpp"
