// The application's one copy of Asio's TLS layer (the realtime push socket);
// no other application file may build it again.
#include <boost/asio/ssl/impl/src.hpp>
