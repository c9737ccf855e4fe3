#pragma once
#include "runtime/ctx.hpp"
