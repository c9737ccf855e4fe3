// Compiles Boost.JSON into the runtime (header-only use, in exactly one unit).
#include <boost/json/src.hpp>
