// Boost.URL is used header-only: its sources are compiled here, once, for
// every library of the program.
#include <boost/url/src.hpp>
