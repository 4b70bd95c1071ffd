// The compiled parts of Asio and Beast, once for the whole program: every other file includes
// their headers with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so
// their non-template functions are not compiled again in each of them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
