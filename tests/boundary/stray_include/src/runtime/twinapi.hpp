#pragma once
#include <string>
#include "runtime/ctx.hpp"
