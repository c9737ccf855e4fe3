#pragma once
#include <string>
#include "server.hpp"
