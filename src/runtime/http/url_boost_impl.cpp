// Compiles Boost.URL into the runtime (header-only use, in exactly one unit).
#include <boost/url/src.hpp>
