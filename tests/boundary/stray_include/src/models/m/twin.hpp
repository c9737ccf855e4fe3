#pragma once
#include "runtime/twinapi.hpp"
#include "../../runtime/ctx.hpp"
