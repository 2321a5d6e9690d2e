// Boost.JSON compiled with the agent's own flags: Debian's static library is
// one object without function sections, so the link would keep all of it and
// every start would touch its pages; compiled here, only what runs is kept
// and laid out with the rest of a start.
#include <boost/json/src.hpp>
