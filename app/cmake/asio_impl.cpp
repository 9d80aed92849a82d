// The application's own copy of Asio, built once here rather than in every
// file that uses it (the engine has its own; the two share nothing).
#include <boost/asio/impl/src.hpp>
