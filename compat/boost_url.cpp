// Boost.URL compiled with the agent's own flags, for the reason given in
// boost_json.cpp.
#include <boost/url/src.hpp>
