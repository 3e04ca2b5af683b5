// Boost.URL's compiled part, built once here for every library above this one
// (Debian ships it as headers only).
#include <boost/url/src.hpp>
