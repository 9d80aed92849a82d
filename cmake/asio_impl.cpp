// Asio is built once here rather than in every file that uses it.
#include <boost/asio/impl/src.hpp>
